#pragma once
// Module GUI.Http.Client: the console's side of the command exchange. One
// TGUIHttpClient carries one command at a time to one service: it writes the
// command document from a command code and named values, posts it over
// HTTP/1.1 with pre-emptive Basic credentials (user "rulka"), reads the reply
// document and turns a failed reply into an exception.
//
// Threads: a client belongs to one device and is used by that device's
// worker; the UI thread touches it only before the worker starts and while
// the worker waits for a hand-over (see GUI/TreeData.h). Abort is the one
// member any thread may call at any time.
//
// Time-outs: the exchange sets none. A service that accepts the connection
// and never answers holds the exchange until Abort, which the device calls
// when it is destroyed; the exchange then ends within a few milliseconds,
// also while the host name is still being looked up.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Common/DateTime.h"
#include "Common/HttpComm.h"
#include "Common/XMLReader.h"
#include "Common/XMLWriter.h"

// A date parameter: written as "yyyy-mm-dd", its time part dropped.
struct TVarDate {
  TDateTime Value = 0;
};

// The value of one request parameter, by its type:
//   8-, 16- and 32-bit signed integers  decimal
//   8-, 16- and 32-bit unsigned         decimal, unsigned 32-bit
//   64-bit signed and unsigned          decimal
//   bool                                "1" or "0"
//   TVarDate                            "yyyy-mm-dd"
//   std::string                         the text unchanged, also one of
//                                       white space only (a password)
// The empty value (std::monostate) and floating-point numbers are not
// parameters: BuildRequest fails on them with an assertion error.
using TVariant = std::variant<std::monostate, int8_t, int16_t, int32_t, uint8_t, uint16_t, uint32_t,
                              int64_t, uint64_t, bool, TVarDate, std::string, double>;

// An error status other than 403 in the service's reply. The message is the
// reply's status line ("HTTP/1.1 500 Internal Server Error"); ErrorCode is
// the status and ErrorMessage the reply's body.
class EHttpProtocolError : public Exception {
public:
  EHttpProtocolError(const std::string &StatusText, int ErrorCode, std::string ErrorMessage)
      : Exception(StatusText), FErrorCode(ErrorCode), FErrorMessage(std::move(ErrorMessage)) {}
  const char *ClassName() const noexcept override { return "EHttpProtocolError"; }
  int ErrorCode() const noexcept { return FErrorCode; }
  const std::string &ErrorMessage() const noexcept { return FErrorMessage; }

private:
  int FErrorCode;
  std::string FErrorMessage;
};

// The exchange did not get to a reply: no connection, connection reset, name
// not found, or Abort. The message is the transport's own description.
TRV_EXCEPTION_CLASS(EHttpTransportError, Exception);

class TGUIHttpClient : public TCommonHttpComm {
public:
  // The fixed user name of the credentials.
  static constexpr const char *UserName = "rulka";
  // The service's port, used when the host text names none.
  static constexpr int DefaultPort = 8703;
  // The largest reply taken, far above any period's detail (a month of
  // data weighs some hundred kilobytes); beyond it the exchange ends with
  // EHttpTransportError.
  static constexpr size_t MaxReplySize = size_t{64} << 20;
  // The most memory a reply may take once parsed (TXMLReader::SetBounds):
  // 100,000 rows of each kind of period data, as a service writes them,
  // take about 240 MB on 64 bits; a reply of tiny elements near
  // MaxReplySize would take over a gigabyte, and is refused.
  static constexpr size_t MaxReplyTree = size_t{256} << 20;

  TGUIHttpClient();
  ~TGUIHttpClient();
  TGUIHttpClient(const TGUIHttpClient &) = delete;
  TGUIHttpClient &operator=(const TGUIHttpClient &) = delete;

  // The host text as the user entered it: a host name, an IPv4 address or an
  // IPv6 address, optionally followed by a colon and a port.
  const std::string &Host() const { return FHost; }
  void SetHost(const std::string &Value) { FHost = Value; }
  const std::string &Password() const { return FPassword; }
  void SetPassword(const std::string &Value) { FPassword = Value; }
  // Where the service is reached when Host() is a name that does not
  // resolve: the IPv4 address its discovery answer came from (the name in
  // such an answer may be cut short), at Host()'s port. Once the name has
  // failed to resolve, every later exchange goes to this address, under the
  // same name. Empty: none, a name that does not resolve is an error.
  const std::string &FoundAddress() const { return FFoundAddress; }
  void SetFoundAddress(const std::string &Value) { FFoundAddress = Value; }

  // BuildRequest, PostRequest, then loads the reply into Reader(). A reply
  // with status "0" raises EHttpException with the reply's message; a reply
  // that is no command document raises the reader's EStreamError. The
  // reply's command name is not compared with the request's.
  void ExecuteCommand(TXMLCommand Command, const std::vector<std::string> &Names,
                      const std::vector<TVariant> &Values);
  // Writes the request document: one child of the root per name, the value
  // by its type (see TVariant), then the command and status elements.
  // Unequal lengths or an unsupported value type raise EAssertionFailed
  // before anything is written.
  void BuildRequest(TXMLCommand Command, const std::vector<std::string> &Names,
                    const std::vector<TVariant> &Values);
  // Empties the reply and starts a new request document.
  void ResetStreams();
  // Posts the request to RequestUrl(Host()), or to FoundAddress() when the
  // host name does not resolve, and fills the reply. 403 raises
  // EHttpException "Incorrect password", every other error status
  // EHttpProtocolError; both close the connection first. Transport errors
  // raise EHttpTransportError and leave the connection to the transport. A
  // reply beyond MaxReplySize ends the exchange, closes the connection,
  // gives back what was received and raises EHttpTransportError "The reply
  // is larger than 64 MB".
  void PostRequest();
  // Gives back the memory of the last reply, its body and its parsed
  // document; Reader() then holds an empty document. After a large reply
  // the freed memory goes back to the system at once, rather than staying
  // with the process. For the owner, once the reply has been handled.
  void ReleaseReply();
  // Closes the connection to the service (the peer sees the close); the
  // next post connects again.
  void Disconnect();
  // Ends an exchange under way and refuses every later one with
  // EHttpTransportError "Operation aborted"; the reading of a reply stops
  // too (Reader() raises EAbort "Operation aborted" while it loads and
  // between the rows of a list). Any thread; for the device's destruction.
  void Abort();
  // True once Abort has been called. Any thread.
  bool Aborted() const;

  // The reply of the last ExecuteCommand, positioned at its root.
  TCommandReader &Reader() { return *FReader; }
  // The request body as built, and the reply body as received.
  const std::string &Request() const { return FRequest; }
  const std::string &Response() const { return FResponse; }

  // The address a host text is posted to: "http://" + H, where H is the
  // host text in brackets when it is an IPv6 address and as it is otherwise;
  // ":8703" follows unless the text after H's last colon is a port number
  // (0 to 65535).
  static std::string RequestUrl(const std::string &Host);
  // The host text of Address (an IPv4 or IPv6 address) at the port of the
  // host text Host: Address alone when Host names no port or the default
  // one, else Address (in brackets when IPv6) followed by ":" and that
  // port. ("kitchen", "10.0.0.2") gives "10.0.0.2", ("kitchen:9000",
  // "10.0.0.2") "10.0.0.2:9000".
  static std::string AddressHost(const std::string &Host, const std::string &Address);
  // The places a client for Host with the found address FoundAddress posts
  // to, as RequestUrl gives them in lower case: Host's, then, when
  // FoundAddress is not empty, AddressHost's. Two clients whose places
  // share one reach the same service.
  static std::vector<std::string> RequestUrls(const std::string &Host,
                                              const std::string &FoundAddress);

private:
  struct TCurlState;

  std::unique_ptr<TCurlState> FHttp;
  std::string FRequest;
  std::string FResponse;
  std::unique_ptr<TCommandReader> FReader;
  std::unique_ptr<TCommandWriter> FWriter;
  std::string FHost;
  std::string FPassword;
  std::string FFoundAddress;
};
