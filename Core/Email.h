#pragma once
// Module Core.Email: the service's alert mail. Alert actions compose a
// TMailMessage and hand it to the mail dispatcher, whose own thread submits
// the queued messages one at a time to the mail relay: only while the
// connection is up (or not monitored), at most ten per hour, the message at
// the head retried about once a second until it goes out or the relay
// refuses it for good.
//
// Lock order: the dispatcher registry's lock (QueueMail), then the mail
// queue's lock. The dispatcher's thread takes the settings lock alone, for
// its look at the uptime monitor, and holds no lock while it sends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/DateTime.h"
#include "Common/Types.h"
#include "Core/TransferProcess.h"
#include "Core/Types.h"

// One alert mail: the recipients, the subject and the body's lines.
class TMailMessage {
public:
  std::vector<std::string> &Body() { return FBody; }
  const std::vector<std::string> &Body() const { return FBody; }
  // One address or a list separated by "," or ";", each either a bare
  // address or "Name <address>".
  const std::string &Target() const { return FTarget; }
  void SetTarget(const std::string &Value) { FTarget = Value; }
  const std::string &Subject() const { return FSubject; }
  void SetSubject(const std::string &Value) { FSubject = Value; }

private:
  std::vector<std::string> FBody;
  std::string FTarget;
  std::string FSubject;
};

// One recipient of a Target text: its address and the name shown before it
// (empty when the item was a bare address).
struct TMailAddress {
  std::string Name;
  std::string Address;
  bool operator==(const TMailAddress &) const = default;
};

// The recipients of a Target text, in order; empty items are left out, so
// a text of blanks and separators gives none. An item is a bare address or
// "Name <address>", the name plain or in double quotes (with \" and \\ in
// them). An address is local@domain: the local part dot-separated atoms,
// the domain dot-separated atoms or a [literal]; an atom holds letters,
// digits, !#$%&'*+-/=?^_`{|}~ and bytes above 127. Quoted local parts are
// not taken. Raises EConvertError for a text that is not such a list, above
// all one with a control character (below 32, or 127): such a text could
// break the SMTP dialogue or the mail's headers.
std::vector<TMailAddress> ParseMailTarget(const std::string &Target);

// Raises EConvertError "The mail target must not hold control characters"
// when Target holds a byte below 32 or 127.
void CheckNoControlCharacters(const std::string &Target);

// The value of a To header for Addresses (RFC 5322 address list): the
// items separated by ", ", each a bare address or "Name <address>", where a
// name of atoms and blanks stands as it is, another ASCII name in quotes
// and a name with other characters as a UTF-8 encoded word.
std::string MailAddressList(const std::vector<TMailAddress> &Addresses);

// The relay that mail is submitted to.
struct TMailRelay {
  std::string Host;
  int Port = 587;
  std::string User;
  std::string Key;
  std::string Sender; // the no-reply address, without a name
  std::string CAFile; // empty: the system's certificate store
};

// The relay of the service's configuration, where each text left empty
// there is the value built into the program (host, user, key and sender
// are compiled in as Base64 and decoded here, on each call).
TMailRelay CurrentMailRelay();

// Whether the configuration or the build names a relay at all:
// CurrentMailRelay() has a host.
bool MailRelayConfigured();
// What a person is told when a mail is asked for and no relay is
// configured: the missing setting and the configuration file to put it in.
std::string NoMailRelayMessage();

// A failed attempt to hand a message to the relay. Permanent: the relay
// refused this message for good (a 5xx reply to its sender, a recipient or
// its text), so sending it again would fail the same way. Kind: what
// failed, the same for failures of the same cause (the message may vary
// from one attempt to the next, with timings for instance).
class EMailFailure : public Exception {
public:
  EMailFailure(std::string Message, bool Permanent, std::string Kind)
      : Exception(std::move(Message)), FPermanent(Permanent), FKind(std::move(Kind)) {}
  const char *ClassName() const noexcept override { return "EMailFailure"; }
  bool Permanent() const noexcept { return FPermanent; }
  const std::string &Kind() const noexcept { return FKind; }

private:
  bool FPermanent;
  std::string FKind;
};

// How a message reaches the relay: the dispatcher's seam to the network.
// Send is called on the dispatcher's thread only.
class TMailTransport {
public:
  virtual ~TMailTransport() = default;
  // False when nothing can be sent at all (no relay is known); the
  // dispatcher then drops messages instead of retrying them. Any thread.
  virtual bool Configured() const { return true; }
  // Hands Message to the relay; true when the relay took it. False when the
  // relay refused the login. Raises EMailFailure (or another Exception,
  // taken as a temporary failure), with a text that says what failed, for
  // every other failure. Aborted is asked now and then during the
  // exchange; when it says true, the exchange stops with EAbort.
  virtual bool Send(const TMailMessage &Message, const std::function<bool()> &Aborted) = 0;
};

// SMTP over libcurl to CurrentMailRelay(), in a transfer process
// (Core/TransferProcess.h; Aborted kills it): STARTTLS required, the relay's
// certificate verified against the system's store or the relay's CA file,
// login with the relay's user and key when a user is set. From is
// "Tarvole <sender>", which is also the envelope sender; To is the target's
// address list (MailAddressList) and the envelope recipients its addresses.
// A target or sender that ParseMailTarget refuses never reaches the relay:
// a bad target is a permanent failure, a bad sender a temporary one (it is
// the configuration's, not the message's).
class TSmtpTransport : public TMailTransport {
public:
  TSmtpTransport();
  bool Configured() const override;
  bool Send(const TMailMessage &Message, const std::function<bool()> &Aborted) override;
};

// The SMTP dialogue of TSmtpTransport, in the transfer process: Request
// gives the relay's "url" (smtp://host:port), "cafile", "user" and "key",
// the envelope's "from" and "to" (addresses in angle brackets), the
// message's "text" and the transfer's "bounds" (TransferBoundsJson: a relay
// that does not greet within the connect bound ends the dialogue, and so
// does one that takes more than a minute for a reply, or the dialogue more
// than the connection and two such replies). Reports {"rc": libcurl's
// result, "stage": whether the last command concerned the message, "reply":
// the relay's last reply line, "text": libcurl's error text}.
void SmtpTransfer(const nlohmann::json &Request, const TTransferReport &Report);

// The mail dispatcher: a worker thread with a queue of messages (owned;
// those still queued when it is freed are never sent). Create it with
// NewThread<TMailDispatcher>(); the thread starts when construction is
// complete.
//
// The hourly cap is kept per date and hour: the first ten messages that
// leave the queue in one hour of one day are sent, later ones in that hour
// are freed unsent.
//
// Failures: a temporary one (no connection, TLS, a 4xx reply, a refused
// login) keeps the message at the head, and the next attempt comes RetryMs
// after this one, however many messages are queued meanwhile. A run of
// failures of the same kind is logged once ("Sending e-mail failed: %s"),
// and the first message that goes out after it logs "Sending e-mail
// succeeded after %d failed attempts"; a refused login is neither logged
// nor counted. A permanent refusal drops the message with one log line, and
// the next message follows at once.
//
// The queue holds at most QueueLimit messages: one more drops the oldest
// message that is not being sent at that moment. The first drop logs a
// line, and the next message that leaves the queue logs how many were
// dropped.
class TMailDispatcher : public TWaitableThread {
public:
  // The queue's bound: a day of the hourly cap. Messages beyond it could
  // not go out within a day anyway, and a day of relay outage with alerts
  // firing all the while must not grow the service without end (a mail of
  // a rule over 100 tests is some 8 KB, so the queue stays under 2 MB).
  static constexpr int32_t DefaultQueueLimit = 240;

  // Appends the message and wakes the thread. A message without subject or
  // without a recipient address is freed at once; so is one whose target
  // ParseMailTarget refuses, with the log line "Sending e-mail failed: %s".
  // Any thread.
  void Queue(std::unique_ptr<TMailMessage> MailMessage);
  // The messages waiting now, the one being sent included; takes the
  // queue's lock.
  int32_t QueueCount();
  // Whether its transport knows a relay at all (TMailTransport::Configured);
  // otherwise every message is dropped. Any thread.
  bool Configured() const { return FTransport->Configured(); }
  // Leaves QueueMail's reach, then frees the messages still queued. Runs
  // after the thread has ended (TFinalThread).
  ~TMailDispatcher() override;

protected:
  // Transport: how messages go out (default: a TSmtpTransport). RetryMs: the
  // longest sleep between two looks at a queue that holds a message (an
  // empty one is looked at when a message comes), and the pause after a
  // failed attempt before the next one. QueueLimit: the queue's bound (2 at
  // least).
  explicit TMailDispatcher(std::unique_ptr<TMailTransport> Transport = nullptr,
                           uint32_t RetryMs = 1000, int32_t QueueLimit = DefaultQueueLimit);
  const char *ClassName() const override { return "TMailDispatcher"; }
  void ProtectedExecute() override;

private:
  enum TDelivery { dlSent, dlDropped, dlRetry };

  // Handles the message at the head of the queue, if any: sends it, drops
  // it because of the cap or a permanent refusal, or leaves it for the next
  // attempt.
  void ProcessQueue();
  // What becomes of Head, the queue's head: true when it leaves the queue.
  bool HandleHead(const TMailMessage &Head);
  // Ends the handling of the head (removing it when Remove is set) and
  // reports the messages that the bound dropped meanwhile.
  void ReleaseHead(bool Remove);
  // True when no uptime monitor exists or it reports the connection up;
  // read under the settings lock.
  bool IsConnectionUp();
  // Sends Message; logs as the class comment says.
  TDelivery DeliverMail(const TMailMessage &Message);
  // A temporary failure of the kind Kind: the pause starts, and Text is
  // logged unless the run of failures is of this kind already.
  void Failed(const std::string &Kind, const std::string &Text);
  // How long the thread may sleep now: without end while the queue is
  // empty (Queue wakes it), else RetryMs, or what is left of the pause
  // after a failure.
  uint32_t WaitMs();

  TEvent FExecute{false, false}; // set by Queue
  TDate FMsgCurrDate = 0;        // the date and hour that FMsgCurrCount belongs to
  int32_t FMsgCurrHour = 0;
  int32_t FMsgCurrCount = 0; // messages taken off the queue in that hour; this thread's own
  TLockableObjectList<TMailMessage> FMailQueue; // oldest first
  // Under the queue's lock: the head while this thread handles it (Queue
  // never drops that one), and the messages dropped by the bound since the
  // last report.
  const TMailMessage *FInHand = nullptr;
  int32_t FDropped = 0;
  // This thread's own: the pause after a failure, and the run of logged
  // failures since mail last went out.
  bool FPausing = false;
  std::chrono::steady_clock::time_point FPauseEnd;
  int32_t FFailedAttempts = 0;
  std::string FFailureKind;
  std::unique_ptr<TMailTransport> FTransport;
  const uint32_t FRetryMs;
  const int32_t FQueueLimit;
};

// The service's dispatcher; created and freed by the service's main object.
extern std::unique_ptr<TMailDispatcher> MailDispatcher;

// Hands a message to the dispatcher that exists now (the one created last),
// safely against its being freed meanwhile on another thread. With no
// dispatcher (before start-up has created it or after shut-down has freed
// it) the message is freed unsent.
void QueueMail(std::unique_ptr<TMailMessage> MailMessage);

// Whether a message handed to QueueMail now could go out at all: the
// dispatcher that exists now knows a relay (with none, whether the
// configuration or the build names one).
bool MailCanGoOut();
