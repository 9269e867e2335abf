#pragma once
// A real mail relay for tests: peers/smtp_peer.py (aiosmtpd under Debian's
// /usr/bin/python3) on 127.0.0.1 with STARTTLS and login required, and the
// certificates it needs, made with openssl. Everything lives in temporary
// folders that go with the objects; the relay process is ended when its
// object goes, also when a test fails.

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

class TNetNs;

// A test CA with a server certificate for 127.0.0.1, localhost and the
// addresses ExtraIPs signed by it, and a second CA, unknown to anyone, with
// a server certificate of its own for the same names.
class TTestCertificates {
public:
  // Throws std::runtime_error when openssl fails.
  explicit TTestCertificates(const std::vector<std::string> &ExtraIPs = {});
  std::string CAFile() const { return FDir.File("ca.pem"); }
  std::string ServerCert() const { return FDir.File("server.pem"); }
  std::string ServerKey() const { return FDir.File("server.key"); }
  std::string OtherServerCert() const { return FDir.File("other-server.pem"); }
  std::string OtherServerKey() const { return FDir.File("other-server.key"); }

private:
  void MakeCA(const std::string &Name);
  void MakeServer(const std::string &CA, const std::string &Name);
  TTempDir FDir;
  std::string FNames; // the subjectAltName's value
};

// One mail as the relay received it.
struct TReceivedMail {
  std::string From;            // the envelope sender
  std::vector<std::string> To; // the envelope recipients
  std::string Data;            // the message text, headers and body
  // The value of the first header Name (without the line break).
  std::string Header(const std::string &Name) const;
  // The body's lines (after the first empty line), without line breaks.
  std::vector<std::string> BodyLines() const;
};

class TSmtpPeer {
public:
  // Starts the relay on Host and Port (0: any free port), inside the
  // namespace Ns when one is given, and waits until it listens; throws
  // std::runtime_error, with the relay's error output, when it does not
  // come up within 15 s.
  TSmtpPeer(const std::string &Cert, const std::string &Key, const std::string &User,
            const std::string &Password, int Port = 0, const std::string &Host = "127.0.0.1",
            const TNetNs *Ns = nullptr);
  ~TSmtpPeer();
  TSmtpPeer(const TSmtpPeer &) = delete;
  TSmtpPeer &operator=(const TSmtpPeer &) = delete;

  int Port() const { return FPort; }
  // While set, every recipient is refused with 550 / every login with 535.
  void RefuseRecipients(bool Refuse);
  void RefuseLogin(bool Refuse);
  // Replies of the test's choosing ("550 5.1.1 No such user"); an empty
  // Reply goes back to the normal one. The sender's reply is given to the
  // next MAIL FROM alone; a recipient's to every RCPT TO of Address; the
  // text's to the end of every message that has Address among its
  // recipients.
  void ReplyToSender(const std::string &Reply);
  void ReplyToRecipient(const std::string &Address, const std::string &Reply);
  void ReplyToText(const std::string &Address, const std::string &Reply);
  // The mails received so far, oldest first.
  std::vector<TReceivedMail> Mails() const;
  // Waits until at least Count mails have arrived or TimeoutMs has passed,
  // and returns what has arrived. Each mail comes from a transfer process of
  // its own, which a sanitizer's build starts slowly.
  std::vector<TReceivedMail> WaitForMails(size_t Count, int TimeoutMs = 60000) const;

private:
  void SetFlag(const std::string &Name, bool Set, const std::string &Content = std::string());
  // Ends the relay and waits for it.
  void Stop();
  TTempDir FDir;
  pid_t FPid = -1;
  int FStdin = -1; // closing it ends the relay, should this process die first
  int FPort = 0;
};
