/*
 * A test HTTP client built on one reused libcurl easy handle. Send resets the handle's options,
 * sets the URL, method, body, Basic credentials and headers from a THttpTestRequest, then runs the
 * exchange. During the exchange, two callbacks fill the THttpTestReply that Send owns: one
 * collects the body and one collects the status line and headers. Afterwards Send reads the status
 * code and connection count from the handle. Post is a shortcut for Send with the request's
 * defaults.
 */
#include "HttpTestClient.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>

namespace {

// libcurl passes 1 as the element size to write callbacks, so Size is the byte count. Returning
// anything other than Size makes libcurl abort the transfer.
size_t AppendBody(char *Data, size_t, size_t Size, void *Reply) {
  static_cast<THttpTestReply *>(Reply)->Body.append(Data, Size);
  return Size;
}

// libcurl calls this once per header line, with its CRLF. The blank line that ends a header block
// is dropped, and only the last response's headers remain.
size_t AppendHeader(char *Data, size_t, size_t Size, void *Cls) {
  auto *Reply = static_cast<THttpTestReply *>(Cls);
  std::string Line(Data, Size);
  while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r'))
    Line.pop_back();
  if (Line.rfind("HTTP/", 0) == 0) { // a new status line, also after "100 Continue"
    Reply->StatusLine = Line;
    Reply->Headers.clear();
  } else if (!Line.empty()) {
    Reply->Headers.push_back(Line);
  }
  return Size;
}

} // namespace

// Matches the name followed directly by ':' in any letter case, then skips spaces. For example,
// "Content-Length: 42" with Name "content-length" gives "42". A value of only spaces gives "",
// which differs from "(absent)".
std::string THttpTestReply::Header(const std::string &Name) const {
  for (const std::string &Line : Headers)
    if (Line.size() > Name.size() && Line[Name.size()] == ':' &&
        strncasecmp(Line.c_str(), Name.c_str(), Name.size()) == 0) {
      size_t Start = Line.find_first_not_of(' ', Name.size() + 1);
      return Start == std::string::npos ? std::string() : Line.substr(Start);
    }
  return "(absent)";
}

THttpTestClient::THttpTestClient(std::string BaseUrl)
    : FBaseUrl(std::move(BaseUrl)), FCurl(curl_easy_init()) {}

THttpTestClient::~THttpTestClient() {
  curl_easy_cleanup(FCurl);
}

THttpTestReply THttpTestClient::Send(const THttpTestRequest &Request) {
  THttpTestReply Reply;
  // A reset keeps the handle's open connection; only the options go.
  curl_easy_reset(FCurl);
  const std::string Url = FBaseUrl + Request.Path;
  curl_easy_setopt(FCurl, CURLOPT_URL, Url.c_str());
  // An empty proxy string turns off proxies, including those from environment variables.
  curl_easy_setopt(FCurl, CURLOPT_PROXY, "");
  curl_easy_setopt(FCurl, CURLOPT_TIMEOUT, 120L);
  if (Request.Method == "POST") {
    curl_easy_setopt(FCurl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body is read during curl_easy_perform
    // while Request is still alive.
    curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, Request.Body.data());
    curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(Request.Body.size()));
  } else if (Request.Method == "HEAD") {
    curl_easy_setopt(FCurl, CURLOPT_NOBODY, 1L);
  } else if (Request.Method != "GET" || !Request.Body.empty()) {
    // Another method, or a GET that carries a body all the same.
    if (!Request.Body.empty()) {
      curl_easy_setopt(FCurl, CURLOPT_POSTFIELDS, Request.Body.data());
      curl_easy_setopt(FCurl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(Request.Body.size()));
    }
    curl_easy_setopt(FCurl, CURLOPT_CUSTOMREQUEST, Request.Method.c_str());
  }
  if (!Request.Credentials.empty()) {
    curl_easy_setopt(FCurl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(FCurl, CURLOPT_USERPWD, Request.Credentials.c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist *)> Headers(nullptr, curl_slist_free_all);
  for (const std::string &Header : Request.Headers)
    Headers.reset(curl_slist_append(Headers.release(), Header.c_str()));
  // With no headers the list is null, which sends none of the caller's own headers.
  curl_easy_setopt(FCurl, CURLOPT_HTTPHEADER, Headers.get());
  curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, &Reply);
  curl_easy_setopt(FCurl, CURLOPT_HEADERFUNCTION, &AppendHeader);
  curl_easy_setopt(FCurl, CURLOPT_HEADERDATA, &Reply);
  CURLcode Result = curl_easy_perform(FCurl);
  if (Result != CURLE_OK)
    Reply.Error = curl_easy_strerror(Result);
  // Status stays 0 when no response arrived. Connects is 0 when an open connection was reused.
  curl_easy_getinfo(FCurl, CURLINFO_RESPONSE_CODE, &Reply.Status);
  curl_easy_getinfo(FCurl, CURLINFO_NUM_CONNECTS, &Reply.Connects);
  return Reply;
}

THttpTestReply THttpTestClient::Post(const std::string &Body, const std::string &Credentials) {
  THttpTestRequest Request;
  Request.Body = Body;
  Request.Credentials = Credentials;
  return Send(Request);
}
