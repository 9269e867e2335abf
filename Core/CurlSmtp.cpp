// TSmtpTransport: alert mail submitted over SMTP with libcurl.

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <locale.h>
#include <memory>

#include "Common/SysUtils.h"
#include "Core/Email.h"

namespace {

const char ProductName[] = "Tarvole";

struct TCurlCleanup {
  void operator()(CURL *Handle) const { curl_easy_cleanup(Handle); }
};
struct TSListFree {
  void operator()(curl_slist *List) const { curl_slist_free_all(List); }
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

int Progress(void *UserData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto &Aborted = *static_cast<const std::function<bool()> *>(UserData);
  return Aborted() ? 1 : 0;
}

// A header value on one line: a line break in it would start a header of
// its own.
std::string OneLine(std::string Text) {
  for (char &C : Text)
    if (C == '\r' || C == '\n')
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

std::string ComposeText(const TMailMessage &Message, const std::string &Sender) {
  std::string Text;
  auto Line = [&Text](const std::string &L) { Text += L + "\r\n"; };
  Line("Date: " + MailDate());
  Line(Format("From: %s <%s>", ProductName, OneLine(Sender).c_str()));
  Line("To: " + OneLine(Message.Target()));
  Line("Subject: " + HeaderText(OneLine(Message.Subject())));
  Line("MIME-Version: 1.0");
  Line("Content-Type: text/plain; charset=UTF-8");
  Line("Content-Transfer-Encoding: 8bit");
  Line("");
  for (const std::string &L : Message.Body())
    Line(L);
  return Text;
}

void SetOption(CURL *Handle, CURLoption Option, const std::string &Value) {
  curl_easy_setopt(Handle, Option, Value.c_str());
}

} // namespace

TSmtpTransport::TSmtpTransport() = default;

bool TSmtpTransport::Configured() const {
  return !CurrentMailRelay().Host.empty();
}

bool TSmtpTransport::Send(const TMailMessage &Message, const std::function<bool()> &Aborted) {
  const TMailRelay Relay = CurrentMailRelay();
  TCurlHandle Handle(curl_easy_init());
  if (!Handle)
    throw Exception("Cannot create an SMTP client");
  CURL *H = Handle.get();

  const std::string Host =
      Relay.Host.find(':') != std::string::npos ? "[" + Relay.Host + "]" : Relay.Host;
  SetOption(H, CURLOPT_URL, Format("smtp://%s:%d", Host.c_str(), Relay.Port));
  curl_easy_setopt(H, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(H, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(H, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!Relay.CAFile.empty())
    SetOption(H, CURLOPT_CAINFO, Relay.CAFile);
  if (!Relay.User.empty()) {
    SetOption(H, CURLOPT_USERNAME, Relay.User);
    SetOption(H, CURLOPT_PASSWORD, Relay.Key);
  }
  SetOption(H, CURLOPT_MAIL_FROM, "<" + Relay.Sender + ">");
  TCurlList Recipients;
  for (const std::string &Address : MailRecipients(Message.Target())) {
    curl_slist *Next = curl_slist_append(Recipients.get(), ("<" + Address + ">").c_str());
    if (!Next)
      throw Exception("Out of memory for the recipient list");
    static_cast<void>(Recipients.release());
    Recipients.reset(Next);
  }
  curl_easy_setopt(H, CURLOPT_MAIL_RCPT, Recipients.get());

  TPayload Payload{ComposeText(Message, Relay.Sender)};
  curl_easy_setopt(H, CURLOPT_READFUNCTION, ReadPayload);
  curl_easy_setopt(H, CURLOPT_READDATA, &Payload);
  curl_easy_setopt(H, CURLOPT_UPLOAD, 1L);

  curl_easy_setopt(H, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(H, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(H, CURLOPT_SERVER_RESPONSE_TIMEOUT, 60L);
  curl_easy_setopt(H, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(H, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(H, CURLOPT_XFERINFODATA, &Aborted);
  char ErrorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(H, CURLOPT_ERRORBUFFER, ErrorText);

  const CURLcode Rc = curl_easy_perform(H);
  if (Rc == CURLE_OK)
    return true;
  if (Rc == CURLE_LOGIN_DENIED)
    return false;
  if (Rc == CURLE_ABORTED_BY_CALLBACK)
    throw EAbort("The service is stopping");
  // libcurl's own text says most ("RCPT failed: 550"); the code's text
  // stands in where it said nothing.
  throw Exception(ErrorText[0] ? ErrorText : curl_easy_strerror(Rc));
}
