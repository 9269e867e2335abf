// TSmtpTransport: alert mail submitted over SMTP with libcurl.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <locale.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Base64.h"
#include "Common/SysUtils.h"
#include "Core/CurlLibrary.h"
#include "Core/Email.h"
#include "Core/TransferBounds.h"
#include "Core/TransferProcess.h"

namespace {

const char ProductName[] = "Tarvole";

// The relay's reply line that a report carries is cut to this: a real one
// is shorter (RFC 5321 allows 512 bytes with its line break).
constexpr size_t MaxReplyText = 512;
// The longest a relay may take for one reply.
constexpr long ReplySeconds = 60;

// How long the mail's dialogue may last: its connection, and two replies at
// their longest (a relay slow to greet and to take the text); a mail of
// alerts is some kilobytes.
int64_t MailLimitMs(const TTransferBounds &Bounds) {
  return (int64_t(Bounds.ConnectSeconds) + 2 * ReplySeconds) * 1000;
}

// What came of the dialogue, as the transfer process reports it.
struct TOutcome {
  CURLcode Rc = CURLE_OK;
  bool Stage = false;
  std::string Reply, Text;
};

struct TCurlCleanup {
  void operator()(CURL *Handle) const { Curl().EasyCleanup(Handle); }
};
struct TSListFree {
  void operator()(curl_slist *List) const { Curl().SlistFreeAll(List); }
};
using TCurlHandle = std::unique_ptr<CURL, TCurlCleanup>;
using TCurlList = std::unique_ptr<curl_slist, TSListFree>;

// The message text that libcurl reads from; it escapes leading dots itself.
struct TPayload {
  std::string Text;
  size_t Offset = 0;
};

size_t ReadPayload(char *Buffer, size_t Size, size_t Count, void *UserData) {
  TPayload &Payload = *static_cast<TPayload *>(UserData);
  const size_t Length = std::min(Size * Count, Payload.Text.size() - Payload.Offset);
  std::memcpy(Buffer, Payload.Text.data() + Payload.Offset, Length);
  Payload.Offset += Length;
  return Length;
}

// A header value on one line: a line break in it would start a header of
// its own, and no other control character belongs in a header either.
std::string OneLine(std::string Text) {
  for (char &C : Text)
    if (static_cast<unsigned char>(C) < 32 || C == 127)
      C = ' ';
  return Text;
}

// An encoded word (RFC 2047) when Text is not plain ASCII.
std::string HeaderText(const std::string &Text) {
  bool Plain = true;
  for (unsigned char C : Text)
    if (C > 126)
      Plain = false;
  if (Plain)
    return Text;
  return "=?UTF-8?B?" + Base64Encode(Text) + "?=";
}

// The Date header's value in the fixed English form of RFC 5322.
std::string MailDate() {
  static const locale_t Posix = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  const time_t Seconds = time(nullptr);
  std::tm Local;
  localtime_r(&Seconds, &Local);
  char Buffer[64];
  const size_t Length =
      strftime_l(Buffer, sizeof Buffer, "%a, %d %b %Y %H:%M:%S %z", &Local, Posix);
  return std::string(Buffer, Length);
}

// A display name as a phrase of the To header: atoms and blanks as they
// are, other ASCII in quotes, anything else as an encoded word.
std::string NameText(const std::string &Name) {
  bool Atoms = true, Ascii = true;
  for (unsigned char C : Name) {
    if (C > 126)
      Ascii = false;
    const bool Alnum = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9');
    if (!(C == ' ' || Alnum || std::strchr("!#$%&'*+-/=?^_`{|}~", C)))
      Atoms = false;
  }
  if (!Ascii)
    return HeaderText(Name);
  if (Atoms)
    return Name;
  std::string Quoted = "\"";
  for (char C : Name) {
    if (C == '"' || C == '\\')
      Quoted += '\\';
    Quoted += C;
  }
  return Quoted + '"';
}

std::string ComposeText(const TMailMessage &Message, const std::vector<TMailAddress> &To,
                        const std::string &Sender) {
  std::string Text;
  auto Line = [&Text](const std::string &L) { Text += L + "\r\n"; };
  Line("Date: " + MailDate());
  Line(Format("From: %s <%s>", ProductName, Sender.c_str()));
  Line("To: " + MailAddressList(To));
  Line("Subject: " + HeaderText(OneLine(Message.Subject())));
  Line("MIME-Version: 1.0");
  Line("Content-Type: text/plain; charset=UTF-8");
  Line("Content-Transfer-Encoding: 8bit");
  Line("");
  for (const std::string &L : Message.Body())
    Line(L);
  return Text;
}

// What the SMTP dialogue showed up to the client's QUIT, from libcurl's
// protocol trace: whether the client's last command concerned the message
// (MAIL, RCPT, DATA; the message's text follows DATA), and the relay's
// last reply line. Nothing else of the trace is kept: the login's lines
// carry the key.
struct TDialogue {
  bool MessageStage = false;
  bool Quit = false;
  std::string Reply;
};

int Trace(CURL *, curl_infotype Type, char *Data, size_t Size, void *UserData) {
  TDialogue &Dialogue = *static_cast<TDialogue *>(UserData);
  if (Dialogue.Quit || (Type != CURLINFO_HEADER_IN && Type != CURLINFO_HEADER_OUT))
    return 0;
  const std::string_view Line(Data, Size);
  if (Type == CURLINFO_HEADER_IN) {
    Dialogue.Reply = std::string(Line.substr(0, Line.find_first_of("\r\n")).substr(0, MaxReplyText));
    return 0;
  }
  const auto Is = [&Line](std::string_view Verb) {
    return Line.substr(0, Verb.size()) == Verb &&
           (Line.size() == Verb.size() || Line[Verb.size()] == ' ' || Line[Verb.size()] == '\r');
  };
  if (Is("QUIT"))
    Dialogue.Quit = true;
  else
    Dialogue.MessageStage = Is("MAIL") || Is("RCPT") || Is("DATA");
  return 0;
}

void SetOption(CURL *Handle, CURLoption Option, const std::string &Value) {
  Curl().EasySetopt(Handle, Option, Value.c_str());
}

} // namespace

std::string MailAddressList(const std::vector<TMailAddress> &Addresses) {
  std::string List;
  for (const TMailAddress &A : Addresses) {
    if (!List.empty())
      List += ", ";
    List += A.Name.empty() ? A.Address : NameText(A.Name) + " <" + A.Address + ">";
  }
  return List;
}

TSmtpTransport::TSmtpTransport() = default;

bool TSmtpTransport::Configured() const { return MailRelayConfigured(); }

bool TSmtpTransport::Send(const TMailMessage &Message, const std::function<bool()> &Aborted) {
  const TMailRelay Relay = CurrentMailRelay();
  // Nothing reaches the wire that could break the dialogue or the headers.
  std::vector<TMailAddress> To;
  try {
    To = ParseMailTarget(Message.Target());
  } catch (const EConvertError &E) {
    throw EMailFailure(E.Message(), true, "target");
  }
  if (To.empty())
    throw EMailFailure("The message has no recipient", true, "target");
  std::vector<TMailAddress> Sender;
  try {
    Sender = ParseMailTarget(Relay.Sender);
  } catch (const EConvertError &) {
  }
  if (Sender.size() != 1 || !Sender[0].Name.empty())
    throw EMailFailure(Format("The sender \"%s\" is not a mail address", Relay.Sender.c_str()),
                       false, "sender");

  nlohmann::json Recipients = nlohmann::json::array();
  for (const TMailAddress &Address : To)
    Recipients.push_back("<" + Address.Address + ">");
  const std::string Host =
      Relay.Host.find(':') != std::string::npos ? "[" + Relay.Host + "]" : Relay.Host;
  const TTransferBounds Bounds = TransferBounds();
  const nlohmann::json Request = {{"url", Format("smtp://%s:%d", Host.c_str(), Relay.Port)},
                                  {"cafile", Relay.CAFile},
                                  {"user", Relay.User},
                                  {"key", Relay.Key},
                                  {"from", "<" + Sender[0].Address + ">"},
                                  {"to", Recipients},
                                  {"text", ComposeText(Message, To, Sender[0].Address)},
                                  {"bounds", TransferBoundsJson(Bounds)}};
  std::optional<TOutcome> Outcome;
  try {
    RunTransferProcess(
        "smtp", Request, MailLimitMs(Bounds) + TransferProcessMarginMs,
        [&](const nlohmann::json &Report) {
          // One outcome, of exactly these four fields.
          if (Outcome || Report.size() != 4)
            throw EUnexpectedReport("a mail's outcome");
          Outcome = TOutcome{static_cast<CURLcode>(Report.at("rc").get<int>()),
                             Report.at("stage").get<bool>(), Report.at("reply").get<std::string>(),
                             Report.at("text").get<std::string>()};
        },
        Aborted);
  } catch (const EAbort &) {
    throw EAbort("The service is stopping");
  }
  if (!Outcome)
    throw Exception("The transfer process ended without its report");
  const CURLcode Rc = Outcome->Rc;
  if (Rc == CURLE_OK)
    return true;
  if (Rc == CURLE_LOGIN_DENIED)
    return false;
  const std::string &Reply = Outcome->Reply;
  // The reply that ended the dialogue (libcurl's response code is that of
  // the QUIT which follows).
  const int Code = Reply.size() >= 3 && std::isdigit(static_cast<unsigned char>(Reply[0]))
                       ? std::atoi(Reply.substr(0, 3).c_str())
                       : 0;
  // A 5xx reply to the sender, a recipient, DATA or the message's text
  // (which follows DATA) refuses this message for good; a 5xx earlier in
  // the dialogue (greeting, EHLO, STARTTLS) concerns the relay, not the
  // message.
  if (Code >= 500 && Code <= 599 && Outcome->Stage)
    throw EMailFailure("The relay refused the message: " + Reply, true,
                       "refused " + std::to_string(Code));
  // libcurl's own text says most ("Failed to connect to ... after 3 ms");
  // the code's text stands in where it said nothing. The kind leaves out
  // what changes from one attempt to the next.
  throw EMailFailure(Outcome->Text, false,
                     Format("%d %d", static_cast<int>(Rc), Code));
}

void SmtpTransfer(const nlohmann::json &Request, const TTransferReport &Report) {
  const TCurlLibrary &Lib = Curl();
  TCurlHandle Handle(Lib.EasyInit());
  if (!Handle)
    throw Exception("Cannot create an SMTP client");
  CURL *H = Handle.get();
  auto Text = [&Request](const char *Name) { return Request.at(Name).get<std::string>(); };

  SetOption(H, CURLOPT_URL, Text("url"));
  Lib.EasySetopt(H, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  Lib.EasySetopt(H, CURLOPT_SSL_VERIFYPEER, 1L);
  Lib.EasySetopt(H, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!Text("cafile").empty())
    SetOption(H, CURLOPT_CAINFO, Text("cafile"));
  if (!Text("user").empty()) {
    SetOption(H, CURLOPT_USERNAME, Text("user"));
    SetOption(H, CURLOPT_PASSWORD, Text("key"));
  }
  SetOption(H, CURLOPT_MAIL_FROM, Text("from"));
  TCurlList Recipients;
  for (const nlohmann::json &Address : Request.at("to")) {
    curl_slist *Next = Lib.SlistAppend(Recipients.get(), Address.get<std::string>().c_str());
    if (!Next)
      throw Exception("Out of memory for the recipient list");
    static_cast<void>(Recipients.release());
    Recipients.reset(Next);
  }
  Lib.EasySetopt(H, CURLOPT_MAIL_RCPT, Recipients.get());

  TPayload Payload{Text("text")};
  Lib.EasySetopt(H, CURLOPT_READFUNCTION, ReadPayload);
  Lib.EasySetopt(H, CURLOPT_READDATA, &Payload);
  Lib.EasySetopt(H, CURLOPT_UPLOAD, 1L);

  Lib.EasySetopt(H, CURLOPT_NOSIGNAL, 1L);
  // A relay that takes the connection and never greets ends it after the
  // connect time-out (the greeting is part of connecting); each reply may
  // take ReplySeconds, the whole dialogue MailLimitMs.
  const TTransferBounds Bounds = TransferBoundsFrom(Request.at("bounds"));
  Lib.EasySetopt(H, CURLOPT_CONNECTTIMEOUT, static_cast<long>(Bounds.ConnectSeconds));
  Lib.EasySetopt(H, CURLOPT_SERVER_RESPONSE_TIMEOUT, ReplySeconds);
  Lib.EasySetopt(H, CURLOPT_TIMEOUT_MS, static_cast<long>(MailLimitMs(Bounds)));
  TDialogue Dialogue;
  Lib.EasySetopt(H, CURLOPT_DEBUGFUNCTION, Trace);
  Lib.EasySetopt(H, CURLOPT_DEBUGDATA, &Dialogue);
  Lib.EasySetopt(H, CURLOPT_VERBOSE, 1L); // feeds Trace; prints nothing itself
  char ErrorText[CURL_ERROR_SIZE] = {};
  Lib.EasySetopt(H, CURLOPT_ERRORBUFFER, ErrorText);

  const CURLcode Rc = Lib.EasyPerform(H);
  Report({{"rc", static_cast<int>(Rc)},
          {"stage", Dialogue.MessageStage},
          {"reply", Dialogue.Reply},
          {"text", ErrorText[0] ? ErrorText : Lib.EasyStrerror(Rc)}});
}
