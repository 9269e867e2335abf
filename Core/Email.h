#pragma once
// Module Core.Email: the service's alert mail. Alert actions compose a
// TMailMessage and hand it to the mail dispatcher, whose own thread submits
// the queued messages one at a time to the mail relay: only while the
// connection is up (or not monitored), at most ten per hour, the message at
// the head retried about once a second until it goes out.
//
// Lock order: the dispatcher registry's lock (QueueMail), then the mail
// queue's lock. The dispatcher's thread takes the settings lock alone, for
// its look at the uptime monitor, and holds no lock while it sends.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/DateTime.h"
#include "Common/Types.h"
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

// The bare addresses of a Target text, in order; empty items are left out.
std::vector<std::string> MailRecipients(const std::string &Target);

// Base64 (RFC 4648, padded with "=") of Text, and back; the decoder skips
// whatever is not of the alphabet (padding, line breaks).
std::string Base64Encode(const std::string &Text);
std::string Base64Decode(const std::string &Text);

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

// How a message reaches the relay: the dispatcher's seam to the network.
// Called on the dispatcher's thread only.
class TMailTransport {
public:
  virtual ~TMailTransport() = default;
  // False when nothing can be sent at all (no relay is known); the
  // dispatcher then drops messages instead of retrying them.
  virtual bool Configured() const { return true; }
  // Hands Message to the relay; true when the relay took it. False when the
  // relay refused the login. Raises Exception, with a text that says what
  // failed, for every other failure. Aborted is asked now and then during
  // the exchange; when it says true, the exchange stops with an exception.
  virtual bool Send(const TMailMessage &Message, const std::function<bool()> &Aborted) = 0;
};

// SMTP over libcurl to CurrentMailRelay(): STARTTLS required, the relay's
// certificate verified against the system's store or the relay's CA file,
// login with the relay's user and key when a user is set. From is
// "Tarvole <sender>", which is also the envelope sender.
class TSmtpTransport : public TMailTransport {
public:
  TSmtpTransport();
  bool Configured() const override;
  bool Send(const TMailMessage &Message, const std::function<bool()> &Aborted) override;
};

// The mail dispatcher: a worker thread with a queue of messages (owned;
// those still queued when it is freed are never sent). Create it with
// NewThread<TMailDispatcher>(); the thread starts when construction is
// complete.
//
// The hourly cap is kept per date and hour: the first ten messages that
// leave the queue in one hour of one day are sent, later ones in that hour
// are freed unsent.
class TMailDispatcher : public TWaitableThread {
public:
  // Appends the message and wakes the thread; a message without subject or
  // without a recipient address is freed at once. Any thread.
  void Queue(std::unique_ptr<TMailMessage> MailMessage);
  // The messages waiting now; takes the queue's lock.
  int32_t QueueCount();
  // Leaves QueueMail's reach, then frees the messages still queued. Runs
  // after the thread has ended (TFinalThread).
  ~TMailDispatcher() override;

protected:
  // Transport: how messages go out (default: a TSmtpTransport). RetryMs: the
  // longest sleep between two looks at the queue, which is how soon a
  // message that failed is tried again.
  explicit TMailDispatcher(std::unique_ptr<TMailTransport> Transport = nullptr,
                           uint32_t RetryMs = 1000);
  const char *ClassName() const override { return "TMailDispatcher"; }
  void ProtectedExecute() override;

private:
  // Handles the message at the head of the queue, if any: sends it, drops
  // it because of the cap, or leaves it for the next run.
  void ProcessQueue();
  // True when no uptime monitor exists or it reports the connection up;
  // read under the settings lock.
  bool IsConnectionUp();
  // True when the message went out; logs every failure but a refused login.
  bool DeliverMail(const TMailMessage &Message);

  TEvent FExecute{false, false}; // set by Queue
  TDate FMsgCurrDate = 0;        // the date and hour that FMsgCurrCount belongs to
  int32_t FMsgCurrHour = 0;
  int32_t FMsgCurrCount = 0; // messages taken off the queue in that hour; this thread's own
  TLockableObjectQueue<TMailMessage> FMailQueue;
  std::unique_ptr<TMailTransport> FTransport;
  const uint32_t FRetryMs;
};

// The service's dispatcher; created and freed by the service's main object.
extern std::unique_ptr<TMailDispatcher> MailDispatcher;

// Hands a message to the dispatcher that exists now (the one created last),
// safely against its being freed meanwhile on another thread. With no
// dispatcher (before start-up has created it or after shut-down has freed
// it) the message is freed unsent.
void QueueMail(std::unique_ptr<TMailMessage> MailMessage);
