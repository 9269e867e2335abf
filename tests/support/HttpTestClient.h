#pragma once
// A libcurl client for tests of the service's HTTP front: one handle whose
// requests share one connection as long as the server keeps it open
// (keep-alive), so a test sees what a console's session sees. Each request
// gives the status line, the headers and the body as they came. Only for
// loopback and the test's own namespaces: no proxy is ever used.
//
// Call curl_global_init once per process before the first client (a test
// suite's SetUpTestSuite). One object per thread.

#include <string>
#include <vector>

typedef void CURL;

struct THttpTestReply {
  long Status = 0;                  // 0 when no reply came
  std::string StatusLine;           // "HTTP/1.1 200 OK"
  std::vector<std::string> Headers; // "Name: value", in the order sent
  std::string Body;
  long Connects = 0; // connections this request had to open
  std::string Error; // libcurl's text when the exchange failed

  // The value of the first header Name (any letter case); "(absent)" when
  // there is none.
  std::string Header(const std::string &Name) const;
};

struct THttpTestRequest {
  std::string Method = "POST";
  std::string Path = "/";
  std::string Body; // sent with any method but HEAD when not empty
  // "user:password" sent as Basic credentials; empty: none.
  std::string Credentials;
  std::vector<std::string> Headers = {"Content-Type: text/xml"};
};

class THttpTestClient {
public:
  // BaseUrl without a trailing slash: "http://127.0.0.1:8703".
  explicit THttpTestClient(std::string BaseUrl);
  ~THttpTestClient();
  THttpTestClient(const THttpTestClient &) = delete;
  THttpTestClient &operator=(const THttpTestClient &) = delete;

  THttpTestReply Send(const THttpTestRequest &Request);
  // A POST of Body with Basic credentials.
  THttpTestReply Post(const std::string &Body, const std::string &Credentials);

private:
  std::string FBaseUrl;
  CURL *FCurl;
};
