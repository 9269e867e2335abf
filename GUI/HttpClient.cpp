#include "GUI/HttpClient.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "Common/IPUtil.h"
#include "GUI/ReplyValues.h"

namespace {

const char ModuleName[] = "GUI.Http.Client";
const std::string UrlScheme = "http://";

struct TMultiDeleter {
  void operator()(CURLM *Multi) const { curl_multi_cleanup(Multi); }
};
struct TEasyDeleter {
  void operator()(CURL *Easy) const { curl_easy_cleanup(Easy); }
};
struct TSlistDeleter {
  void operator()(curl_slist *List) const { curl_slist_free_all(List); }
};
using TMultiHandle = std::unique_ptr<CURLM, TMultiDeleter>;
using TEasyHandle = std::unique_ptr<CURL, TEasyDeleter>;

// An eventfd that Abort writes to, so that a transfer waiting for the
// service wakes at once.
class TWakeUpFd {
public:
  TWakeUpFd() : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (FFd < 0)
      throw EOSError(Format("Cannot create an event descriptor: %s", SysErrorMessage(errno).c_str()));
  }
  ~TWakeUpFd() { close(FFd); }
  TWakeUpFd(const TWakeUpFd &) = delete;
  TWakeUpFd &operator=(const TWakeUpFd &) = delete;
  int Fd() const { return FFd; }
  void Signal() const {
    const uint64_t One = 1;
    ssize_t Written = write(FFd, &One, sizeof(One));
    static_cast<void>(Written); // a full counter is still readable: the wait ends anyway
  }

private:
  int FFd;
};

void GlobalInit() {
  static std::once_flag Once;
  std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the reply's body goes: the body up to the size limit. A write
// beyond it is refused (the transfer then ends with a write error) and
// noted.
struct TBodySink {
  std::string *Body = nullptr;
  bool TooLarge = false;
};

size_t AppendBody(char *Data, size_t Size, size_t Count, void *Target) {
  auto &Sink = *static_cast<TBodySink *>(Target);
  const size_t Length = Size * Count;
  if (Length > TGUIHttpClient::MaxReplySize - Sink.Body->size()) {
    Sink.TooLarge = true;
    return 0;
  }
  Sink.Body->append(Data, Length);
  return Length;
}

// A reply from this size on leaves memory worth giving back to the system
// once it has been handled.
constexpr size_t LargeReplySize = size_t{1} << 20;

// Keeps the last status line ("HTTP/1.1 200 OK"); an interim reply such as
// 100 Continue is followed by the final one, which replaces it.
size_t KeepStatusLine(char *Data, size_t Size, size_t Count, void *Target) {
  const size_t Length = Size * Count;
  if (Length >= 5 && std::memcmp(Data, "HTTP/", 5) == 0) {
    std::string Line(Data, Length);
    while (!Line.empty() && (Line.back() == '\r' || Line.back() == '\n'))
      Line.pop_back();
    *static_cast<std::string *>(Target) = Line;
  }
  return Length;
}

} // namespace

// The transfer machinery: the easy handle that carries every request, the
// multi handle whose connection cache keeps the connection between requests,
// and what Abort needs.
struct TGUIHttpClient::TCurlState {
  TEasyHandle Easy;
  TMultiHandle Multi;
  std::unique_ptr<curl_slist, TSlistDeleter> Headers;
  // Set once the host name has failed to resolve: every connection goes to
  // the address the service answered discovery from.
  std::unique_ptr<curl_slist, TSlistDeleter> ConnectTo;
  TWakeUpFd WakeUp;
  std::atomic<bool> Aborted{false};
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
  std::string StatusLine;
  TBodySink Sink;

  TCurlState() {
    GlobalInit();
    Easy.reset(curl_easy_init());
    if (!Easy)
      throw EOSError("Cannot create an HTTP transfer");
    NewMulti();
    // libcurl would label the body a form ("application/x-www-form-urlencoded"),
    // which the service takes apart as parameters; the body goes without a
    // content type, as the console sets none of its own.
    Headers.reset(curl_slist_append(nullptr, "Content-Type:"));
    if (!Headers)
      throw EOSError("Cannot create an HTTP transfer");
  }
  void NewMulti() {
    Multi.reset(curl_multi_init());
    if (!Multi)
      throw EOSError("Cannot create an HTTP transfer");
  }
  // Runs the transfer set up on Easy to its end, or until Abort; the
  // transfer's result.
  CURLcode Perform();
};

CURLcode TGUIHttpClient::TCurlState::Perform() {
  StatusLine.clear();
  ErrorBuffer[0] = 0;
  CURL *Transfer = Easy.get();
  curl_multi_add_handle(Multi.get(), Transfer);
  for (;;) {
    int Running = 0;
    CURLMcode Code = curl_multi_perform(Multi.get(), &Running);
    if (Code != CURLM_OK) {
      curl_multi_remove_handle(Multi.get(), Transfer);
      throw EHttpTransportError(curl_multi_strerror(Code));
    }
    int Queued = 0;
    while (CURLMsg *Message = curl_multi_info_read(Multi.get(), &Queued))
      if (Message->msg == CURLMSG_DONE && Message->easy_handle == Transfer) {
        const CURLcode Result = Message->data.result;
        curl_multi_remove_handle(Multi.get(), Transfer);
        return Result;
      }
    if (Aborted) {
      // Taking the handle out mid-transfer closes its connection.
      curl_multi_remove_handle(Multi.get(), Transfer);
      throw EHttpTransportError("Operation aborted");
    }
    curl_waitfd Extra{WakeUp.Fd(), CURL_WAIT_POLLIN, 0};
    // Not a time-out of the exchange: the wait only wakes to let the transfer
    // run its own timers.
    curl_multi_poll(Multi.get(), &Extra, 1, 1000, nullptr);
  }
}

TGUIHttpClient::TGUIHttpClient()
    : FHttp(std::make_unique<TCurlState>()), FReader(std::make_unique<TCommandReader>(FResponse)),
      FWriter(std::make_unique<TCommandWriter>(FRequest)) {
  FReader->SetBounds(MaxReplyTree, &FHttp->Aborted);
}

TGUIHttpClient::~TGUIHttpClient() {
  FWriter.reset();
  FReader.reset();
}

void TGUIHttpClient::ExecuteCommand(TXMLCommand Command, const std::vector<std::string> &Names,
                                    const std::vector<TVariant> &Values) {
  BuildRequest(Command, Names, Values);
  PostRequest();
  FReader->Load();
  // The message is the service's text: shown, it is cut and stripped.
  if (!FReader->Status())
    throw EHttpException(ShownText(FReader->Message(), BoxTextLength, "\r\n"));
}

void TGUIHttpClient::BuildRequest(TXMLCommand Command, const std::vector<std::string> &Names,
                                  const std::vector<TVariant> &Values) {
  Assert(Names.size() == Values.size(), ModuleName, __LINE__);
  for (const TVariant &Value : Values)
    Assert(!std::holds_alternative<std::monostate>(Value) && !std::holds_alternative<double>(Value),
           ModuleName, __LINE__);
  ResetStreams();
  FWriter->SetCommand(Command);
  FWriter->GoToRoot();
  for (size_t I = 0; I < Names.size(); ++I) {
    const std::string &Name = Names[I];
    std::visit(
        [&](const auto &Value) {
          using T = std::decay_t<decltype(Value)>;
          if constexpr (std::is_same_v<T, bool>)
            FWriter->WriteBoolean(Name, Value);
          else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                             std::is_same_v<T, int32_t>)
            FWriter->WriteInteger(Name, Value);
          else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                             std::is_same_v<T, uint32_t>)
            FWriter->WriteCardinal(Name, Value);
          else if constexpr (std::is_same_v<T, int64_t>)
            FWriter->WriteInt64(Name, Value);
          else if constexpr (std::is_same_v<T, uint64_t>)
            FWriter->WriteUInt64(Name, Value);
          else if constexpr (std::is_same_v<T, TVarDate>)
            FWriter->WriteDate(Name, Value.Value);
          else if constexpr (std::is_same_v<T, std::string>)
            FWriter->WriteStringAsIs(Name, Value);
        },
        Values[I]);
  }
  FWriter->Finish();
}

void TGUIHttpClient::ResetStreams() {
  FResponse.clear();
  FWriter->Clear();
}

std::string TGUIHttpClient::RequestUrl(const std::string &Host) {
  const std::string H = IsIPv6Address(Host) ? "[" + Host + "]" : Host;
  const size_t Colon = H.rfind(':');
  if (Colon != std::string::npos) {
    const std::string Tail = H.substr(Colon + 1);
    int Port = 0;
    // Digits only: a sign would pass the integer conversion but makes no
    // address.
    if (!Tail.empty() && std::isdigit(static_cast<unsigned char>(Tail[0])) &&
        TryStrToInt(Tail, Port) && Port <= 65535)
      return UrlScheme + H;
  }
  return UrlScheme + H + ":" + std::to_string(DefaultPort);
}

std::string TGUIHttpClient::AddressHost(const std::string &Host, const std::string &Address) {
  const std::string Url = RequestUrl(Host);
  int Port = DefaultPort;
  TryStrToInt(Url.substr(Url.rfind(':') + 1), Port);
  if (Port == DefaultPort)
    return Address;
  return (IsIPv6Address(Address) ? "[" + Address + "]" : Address) + ":" + std::to_string(Port);
}

std::vector<std::string> TGUIHttpClient::RequestUrls(const std::string &Host,
                                                     const std::string &FoundAddress) {
  std::vector<std::string> Urls{RequestUrl(Host)};
  if (!FoundAddress.empty())
    Urls.push_back(RequestUrl(AddressHost(Host, FoundAddress)));
  for (std::string &Url : Urls)
    for (char &C : Url)
      C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Urls;
}

void TGUIHttpClient::PostRequest() {
  TCurlState &Http = *FHttp;
  if (Http.Aborted)
    throw EHttpTransportError("Operation aborted");
  CURL *Easy = Http.Easy.get();
  const std::string Url = RequestUrl(FHost);
  FResponse.clear();
  Http.Sink = TBodySink{&FResponse, false};
  curl_easy_setopt(Easy, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(Easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
  // Straight to the service: no proxy from the environment.
  curl_easy_setopt(Easy, CURLOPT_PROXY, "");
  // A name lookup runs in a thread of libcurl's own, which cannot be
  // interrupted; an exchange ended during one (Abort) would wait for the
  // system's resolver to give up, up to its time-out of many seconds, and
  // the device's destruction with it. The lookup thread is left to end by
  // itself instead, and frees what it holds then.
  curl_easy_setopt(Easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(Easy, CURLOPT_POST, 1L);
  curl_easy_setopt(Easy, CURLOPT_POSTFIELDS, FRequest.data());
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Http.Headers.get());
  curl_easy_setopt(Easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FRequest.size()));
  // Basic alone: the credentials go with the first request, unasked.
  curl_easy_setopt(Easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(Easy, CURLOPT_USERNAME, UserName);
  curl_easy_setopt(Easy, CURLOPT_PASSWORD, FPassword.c_str());
  curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Http.Sink);
  // A reply that announces more is refused before its body comes.
  curl_easy_setopt(Easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxReplySize));
  curl_easy_setopt(Easy, CURLOPT_HEADERFUNCTION, KeepStatusLine);
  curl_easy_setopt(Easy, CURLOPT_HEADERDATA, &Http.StatusLine);
  curl_easy_setopt(Easy, CURLOPT_ERRORBUFFER, Http.ErrorBuffer);

  CURLcode Result = Http.Perform();
  if (Result == CURLE_COULDNT_RESOLVE_HOST && !FFoundAddress.empty() && !Http.ConnectTo) {
    // Empty host and port match the URL's own: the connection goes to the
    // address at the host text's port, the request still names the host.
    const std::string Place =
        RequestUrl(AddressHost(FHost, FFoundAddress)).substr(UrlScheme.size());
    Http.ConnectTo.reset(curl_slist_append(nullptr, ("::" + Place).c_str()));
    if (!Http.ConnectTo)
      throw EOSError("Cannot create an HTTP transfer");
    curl_easy_setopt(Easy, CURLOPT_CONNECT_TO, Http.ConnectTo.get());
    Result = Http.Perform();
  }
  if (Http.Sink.TooLarge || Result == CURLE_FILESIZE_EXCEEDED) {
    Disconnect();
    ReleaseReply();
    throw EHttpTransportError(
        Format("The reply is larger than %u MB", static_cast<unsigned>(MaxReplySize >> 20)));
  }
  if (Result != CURLE_OK)
    throw EHttpTransportError(Http.ErrorBuffer[0] ? Http.ErrorBuffer : curl_easy_strerror(Result));

  long Status = 0;
  curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &Status);
  if (Status < 200 || Status > 299) {
    Disconnect();
    if (Status == 403)
      throw EHttpException("Incorrect password");
    throw EHttpProtocolError(Http.StatusLine.empty() ? Format("HTTP status %ld", Status)
                                                     : Http.StatusLine,
                             static_cast<int>(Status), FResponse);
  }
}

void TGUIHttpClient::ReleaseReply() {
  const bool Large = FResponse.capacity() >= LargeReplySize;
  // clear() would keep the capacity; a new string has none.
  std::string().swap(FResponse);
  FReader->NewDocument();
  // The parsed tree lay in pages of the heap, which the allocator keeps
  // for the process; giving them back costs a walk over the free memory,
  // worth it only after a large reply.
  if (Large)
    malloc_trim(0);
}

void TGUIHttpClient::Disconnect() {
  // The connection lives in the multi handle's cache; a new handle starts
  // with none, and freeing the old one closes it.
  FHttp->NewMulti();
}

void TGUIHttpClient::Abort() {
  FHttp->Aborted = true;
  FHttp->WakeUp.Signal();
}

bool TGUIHttpClient::Aborted() const { return FHttp->Aborted; }
