// What a stranger on the service's network can do to the running service,
// and what stays private: request bodies are never read before the
// credentials pass, connections that deliver no request in time are
// closed, one peer (an address, an IPv6 /64, a link-local address) cannot
// take every connection slot and strangers on every slot cannot keep a
// console out, the Basic scheme is matched in any letter case, the
// folders and database the service creates are its own alone, and another
// user's database that others may read is reported at start. The whole program runs in network
// namespaces of the test's own (tests/support/ServiceProcess.h); the
// attacks come from the test process and from stranger hosts in a namespace
// of their own (tests/support/StrangerHosts.h), and the service's memory and
// connections are read from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Common/Base64.h"
#include "Common/Types.h"
#include "Core/HttpServer.h"
#include "Core/ListenSocket.h"
#include "Core/WholeService.h"
#include "support/CommandLoad.h"
#include "support/HttpTestClient.h"
#include "support/ScopedEnv.h"
#include "support/ServiceProcess.h"
#include "support/Sockets.h"
#include "support/StrangerHosts.h"

namespace {

using namespace std::chrono_literals;

const char SessionSetup[] = "XmlSessionSetup";

// A TCP connection to the service's port 8703 at Address (IPv4 or IPv6).
TSocket ConnectTo(const std::string &Address) {
  sockaddr_storage To{};
  const socklen_t Length = PeerAddress(Address, 8703, To);
  TSocket S(socket(To.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(S.Handle(), reinterpret_cast<sockaddr *>(&To), Length) != 0)
    return TSocket();
  return S;
}

bool SendText(const TSocket &S, const std::string &Data) {
  return send(S.Handle(), Data.data(), Data.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(Data.size());
}

// What the server sent within TimeoutMs, up to the end of a reply whose
// length it announced (or until it closed).
std::string ReadReply(const TSocket &S, int TimeoutMs) {
  std::string Text;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    const size_t HeadEnd = Text.find("\r\n\r\n");
    if (HeadEnd != std::string::npos) {
      const size_t Field = Text.find("Content-Length: ");
      if (Field != std::string::npos && Field < HeadEnd &&
          Text.size() >= HeadEnd + 4 + std::stoul(Text.substr(Field + 16)))
        return Text;
    }
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    pollfd Wait{S.Handle(), POLLIN, 0};
    if (Left.count() <= 0 || poll(&Wait, 1, static_cast<int>(Left.count())) != 1)
      return Text;
    char Buffer[4096];
    const ssize_t N = recv(S.Handle(), Buffer, sizeof Buffer, 0);
    if (N <= 0)
      return Text;
    Text.append(Buffer, static_cast<size_t>(N));
  }
}

// The connections of Group that the server has closed.
int ClosedCount(const std::vector<TSocket> &Group);

// True when the server has closed (or reset) the connection: it is
// readable and gives no data.
bool ClosedByServer(const TSocket &S) {
  pollfd Wait{S.Handle(), POLLIN, 0};
  if (poll(&Wait, 1, 0) != 1)
    return false;
  char Byte;
  return recv(S.Handle(), &Byte, 1, MSG_DONTWAIT) <= 0;
}

int ClosedCount(const std::vector<TSocket> &Group) {
  int Closed = 0;
  for (const TSocket &S : Group)
    Closed += ClosedByServer(S);
  return Closed;
}

// The sockets the service holds while no client is connected, once it has
// probed: its echo sockets open with its first batch, which on a busy
// machine may come after the start.
int IdleSockets(const TServiceProcess &Service) {
  EXPECT_TRUE(PollUntil([&] { return Service.ProbeBatchesStored() >= 1; }, 20))
      << "the service did not probe";
  return Service.Sockets();
}

int ModeOf(const std::string &Path, uid_t *Owner = nullptr) {
  struct stat Info {};
  if (stat(Path.c_str(), &Info) != 0)
    return -1;
  if (Owner)
    *Owner = Info.st_uid;
  return static_cast<int>(Info.st_mode & 07777);
}

} // namespace

class ServiceExposureTest : public TWholeServiceTest {};

// Forty connections each announce a 16 MB body and then send it: every one
// is answered from its headers alone, before a byte of its body, and the
// service's memory stays where it was.
TEST_F(ServiceExposureTest, BodiesOfRefusedRequestsAreNeverRead) {
  TServiceOptions Options;
  Options.Password = "s3cret";
  TServiceProcess Service(CoreProgram, Options);
  Service.Start();
  struct TCase {
    const char *Name;
    std::string Headers; // beside the request line, Host and Content-Length
    std::string Reply;   // the status line and a header or body it must hold
    std::string Holds;
  };
  const TCase Cases[] = {
      {"no credentials", "Content-Type: text/xml\r\n", "HTTP/1.1 401 Unauthorized",
       "WWW-Authenticate: Basic realm=\"Login required\""},
      {"wrong password", "Authorization: Basic " + Base64Encode("rulka:wrong") + "\r\n",
       "HTTP/1.1 403 Forbidden", "\r\n\r\nForbidden"},
      {"scheme in small letters, wrong password",
       "Authorization: basic " + Base64Encode("rulka:wrong") + "\r\n", "HTTP/1.1 403 Forbidden",
       "\r\n\r\nForbidden"},
      {"another scheme", "Authorization: Bearer s3cret\r\n", "HTTP/1.1 401 Unauthorized",
       "WWW-Authenticate: Basic realm=\"Login required\""},
      {"form body that could carry credentials",
       "Content-Type: application/x-www-form-urlencoded\r\n", "HTTP/1.1 401 Unauthorized",
       "WWW-Authenticate: Basic realm=\"Login required\""},
  };
  constexpr size_t BodySize = MaxRequestBodySize;
  const long ResidentBefore = Service.ResidentKb();
  std::vector<TSocket> Connections;
  for (int I = 0; I < 40; ++I) {
    const TCase &C = Cases[I % std::size(Cases)];
    SCOPED_TRACE(C.Name);
    Connections.push_back(ConnectTo(Service.Address()));
    ASSERT_TRUE(Connections.back().Valid());
    ASSERT_TRUE(SendText(Connections.back(), "POST / HTTP/1.1\r\nHost: x\r\n" + C.Headers +
                                                 "Content-Length: " + std::to_string(BodySize) +
                                                 "\r\n\r\n"));
    const std::string Reply = ReadReply(Connections.back(), 10000);
    EXPECT_EQ(Reply.rfind(C.Reply + "\r\n", 0), 0u) << Reply;
    EXPECT_NE(Reply.find(C.Holds), std::string::npos) << Reply;
    EXPECT_NE(Reply.find("Connection: close\r\n"), std::string::npos) << Reply;
  }
  // Now the bodies, as far as the service takes them.
  const std::string Chunk(64 * 1024, 'x');
  std::vector<size_t> Sent(Connections.size(), 0);
  for (bool Progress = true; Progress;) {
    Progress = false;
    for (size_t I = 0; I < Connections.size(); ++I) {
      if (Sent[I] >= BodySize)
        continue;
      pollfd Wait{Connections[I].Handle(), POLLOUT, 0};
      if (poll(&Wait, 1, 200) != 1 || (Wait.revents & (POLLERR | POLLHUP)))
        continue;
      const ssize_t N = send(Connections[I].Handle(), Chunk.data(), Chunk.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (N > 0) {
        Sent[I] += static_cast<size_t>(N);
        Progress = true;
      }
    }
  }
  const long ResidentAfter = Service.ResidentKb();
  size_t Total = 0;
  for (size_t S : Sent)
    Total += S;
  RecordProperty("BodyBytesSent", std::to_string(Total));
  RecordProperty("ResidentKbBefore", std::to_string(ResidentBefore));
  RecordProperty("ResidentKbAfter", std::to_string(ResidentAfter));
  // Less than a single body: none was kept. Under a sanitizer its shadow
  // (and quarantine) memory grows with what the connections' threads and
  // buffers touch, so there the bound is a whole body.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long ResidentBound = BodySize / 1024;
#else
  constexpr long ResidentBound = BodySize / 1024 / 4;
#endif
  EXPECT_LT(ResidentAfter - ResidentBefore, ResidentBound) << Total << " bytes of bodies sent";
  Connections.clear();
  // The service goes on answering its consoles.
  THttpTestClient Console(Service.Url());
  EXPECT_EQ(ReplyOutcome(Console.Post(CommandRequest(TXMLCommand::XmlSessionSetup),
                                      "rulka:s3cret")),
            "200 1 ");
  EXPECT_EQ(Service.Stop(), 0);
}

TEST_F(ServiceExposureTest, BasicSchemeIsMatchedInAnyLetterCase) {
  TServiceOptions Options;
  Options.Password = "s3cret";
  TServiceProcess Service(CoreProgram, Options);
  Service.Start();
  const std::string Right = Base64Encode("rulka:s3cret");
  struct TCase {
    std::string Authorization;
    std::string Outcome; // ReplyOutcome
  };
  const TCase Cases[] = {
      {"Basic " + Right, "200 1 "},
      {"basic " + Right, "200 1 "},
      {"BASIC " + Right, "200 1 "},
      {"bAsIc " + Right, "200 1 "},
      {"Basic   " + Right, "200 1 "},
      {"basic " + Base64Encode("rulka:S3CRET"), "403 "},
      {"Basicx " + Right, "401 "},
      {"Bearer " + Right, "401 "},
      {"basic", "401 "},
      {"basic !!!!" + Right, "401 "},
      {"basic " + Base64Encode("rulka"), "401 "},
  };
  THttpTestClient Client(Service.Url());
  for (const TCase &C : Cases) {
    THttpTestRequest Request;
    Request.Body = CommandRequest(TXMLCommand::XmlSessionSetup);
    Request.Headers = {"Content-Type: text/xml", "Authorization: " + C.Authorization};
    EXPECT_EQ(ReplyOutcome(Client.Send(Request)), C.Outcome) << C.Authorization;
  }
  EXPECT_EQ(Service.Stop(), 0);
}

// Connections that deliver no request are closed after the first-request
// time-out, also when they keep trickling bytes; one address holds at most
// PerAddressConnections; a console from another address is answered at
// once meanwhile, and its kept connection, closed by the service once idle
// past the next-request time-out, is simply opened anew by its next command.
TEST_F(ServiceExposureTest, SilentAndSlowConnectionsGoAndAConsoleAlwaysGetsIn) {
  // First request within 5 s, the next within 6 s of a reply: seconds more
  // than a busy machine takes to open and count the connections below.
  TScopedEnv Timeouts("TRV_HTTP_TIMEOUTS", "5,6");
  TServiceOptions Options;
  Options.Password = "s3cret";
  TServiceProcess Service(CoreProgram, Options);
  Service.Start();
  const int Baseline = IdleSockets(Service);
  ASSERT_GT(Baseline, 0);

  // From the test's IPv4 address: more silent connections than one address
  // may hold.
  std::vector<TSocket> Silent;
  for (int I = 0; I < PerAddressConnections + 30; ++I) {
    Silent.push_back(ConnectTo(Service.Address()));
    ASSERT_TRUE(Silent.back().Valid());
  }
  // From its IPv6 address: connections sending a header a byte a second.
  std::vector<TSocket> Slow;
  for (int I = 0; I < 5; ++I) {
    Slow.push_back(ConnectTo(Service.AddressV6()));
    ASSERT_TRUE(Slow.back().Valid());
  }
  // The service takes them in one by one and closes each one too many
  // right after taking it in: the count is settled once it has closed all
  // thirty.
  ASSERT_TRUE(PollUntil(
      [&] {
        return ClosedCount(Silent) >= 30 &&
               Service.Sockets() >= Baseline + PerAddressConnections + 5;
      },
      5));
  EXPECT_EQ(Service.Sockets(), Baseline + PerAddressConnections + 5);
  int Refused = 0;
  for (const TSocket &S : Silent)
    Refused += ClosedByServer(S);
  EXPECT_EQ(Refused, 30);

  // A console on the IPv6 address is answered at once, twice over one
  // connection.
  THttpTestClient Console("http://[" + Service.AddressV6() + "]:8703");
  const auto Asked = std::chrono::steady_clock::now();
  THttpTestReply First = Console.Post(CommandRequest(TXMLCommand::XmlSessionSetup), "rulka:s3cret");
  // Within 2 s: a loaded machine may take a second, and a console held
  // back until the silent connections time out would wait up to 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - Asked, 2s);
  EXPECT_EQ(ReplyOutcome(First), "200 1 ");
  THttpTestReply Second =
      Console.Post(CommandRequest(TXMLCommand::XmlGetStatus), "rulka:s3cret");
  EXPECT_EQ(ReplyOutcome(Second), "200 1 ");
  EXPECT_EQ(First.Connects + Second.Connects, 1);

  // The trickle goes on; within the first-request time-out (and the
  // watch's granularity) every silent and slow connection is closed, and
  // the console's kept one is what remains.
  const std::string Header = "POST / HTTP/1.1\r\nHost: x\r\nX-Padding: ";
  bool AllClosed = false;
  for (size_t Step = 0; Step < 10 && !AllClosed; ++Step) {
    for (const TSocket &S : Slow)
      send(S.Handle(), &Header[Step % Header.size()], 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(1s);
    AllClosed = true;
    for (const std::vector<TSocket> *Group : {&Silent, &Slow})
      for (const TSocket &S : *Group)
        AllClosed = AllClosed && ClosedByServer(S);
  }
  EXPECT_TRUE(AllClosed);
  EXPECT_TRUE(PollUntil([&] { return Service.Sockets() == Baseline + 1; }, 5))
      << Service.Sockets() - Baseline << " connections left";

  // Idle past the next-request time-out: the service closes the console's
  // connection, and its next command opens a new one.
  std::this_thread::sleep_for(7s);
  EXPECT_TRUE(PollUntil([&] { return Service.Sockets() == Baseline; }, 5));
  THttpTestReply Later = Console.Post(CommandRequest(TXMLCommand::XmlGetStatus), "rulka:s3cret");
  EXPECT_EQ(ReplyOutcome(Later), "200 1 ");
  EXPECT_EQ(Later.Connects, 1);
  EXPECT_EQ(Service.Stop(), 0);
}

// One IPv6 host may use every address of its /64: connections from three
// addresses of one /64 share one peer's bound.
TEST_F(ServiceExposureTest, AnIPv6PrefixIsOnePeer) {
  TServiceProcess Service(CoreProgram);
  Service.Start();
  RaiseOpenFileLimit();
  const int Baseline = IdleSockets(Service);
  ASSERT_GT(Baseline, 0);

  TStrangerHosts Host(Service);
  const std::string Sources[] = {Host.AddIPv6(1, 1), Host.AddIPv6(1, 2), Host.AddIPv6(1, 0x10000)};
  const int PerSource = PerAddressConnections / 2;
  std::vector<TSocket> Held;
  for (int I = 0; I < PerSource * 3; ++I) {
    Held.push_back(Host.Connect(Sources[I % 3]));
    ASSERT_TRUE(Held.back().Valid());
  }
  EXPECT_TRUE(PollUntil([&] { return ClosedCount(Held) >= PerSource * 3 - PerAddressConnections; },
                        10));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ClosedCount(Held), PerSource * 3 - PerAddressConnections);
  EXPECT_TRUE(PollUntil(
      [&] { return Service.Sockets() == Baseline + PerAddressConnections; }, 10))
      << Service.Sockets() - Baseline << " connections held";
  EXPECT_EQ(Service.Stop(), 0);
}

// Every link-local address lies in fe80::/64, and the NAT64 addresses of
// many IPv4 hosts in 64:ff9b::/96: a stranger that holds all it may from
// one such address keeps out no console that comes from another. A NAT64
// address counts as the IPv4 address it carries, so an IPv4 host and its
// NAT64 address share one bound.
TEST_F(ServiceExposureTest, LinkLocalAndNat64AddressesArePeersOfTheirOwn) {
  // No connection is closed for its silence while the test looks.
  TScopedEnv Timeouts("TRV_HTTP_TIMEOUTS", "300,300");
  TServiceOptions Options;
  Options.Password = "s3cret";
  TServiceProcess Service(CoreProgram, Options);
  Service.Start();
  RaiseOpenFileLimit();
  const int Baseline = Service.Sockets();
  ASSERT_GT(Baseline, 0);
  TStrangerHosts Hosts(Service);

  // Opens Count connections from From into Held, then waits until the
  // service holds Expected connections in all.
  auto Hold = [&](std::vector<TSocket> &Held, const std::string &From, int Count, int Expected) {
    for (int I = 0; I < Count; ++I)
      Held.push_back(Hosts.Connect(From));
    return PollUntil([&] { return Service.Sockets() == Baseline + Expected; }, 20);
  };
  // Whether the service refuses one more connection from From.
  auto Refused = [&](const std::string &From) {
    const TSocket More = Hosts.Connect(From);
    return PollUntil([&] { return ClosedByServer(More); }, 10);
  };

  struct TCase {
    const char *Name;
    std::string Stranger, Console;
  };
  const TCase Cases[] = {
      {"link-local", Hosts.AddLinkLocal(1), Hosts.AddLinkLocal(2)},
      {"NAT64", Hosts.AddNat64(Hosts.AddIPv4()), Hosts.AddNat64(Hosts.AddIPv4())},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<TSocket> Held;
    ASSERT_TRUE(Hold(Held, C.Stranger, PerAddressConnections, PerAddressConnections))
        << Service.Sockets() - Baseline << " connections held";
    EXPECT_TRUE(Refused(C.Stranger));
    EXPECT_EQ(ClosedCount(Held), 0);

    // A console from another address of the same kind is answered.
    const TSocket Console = Hosts.Connect(C.Console);
    pollfd Connected{Console.Handle(), POLLOUT, 0};
    ASSERT_EQ(poll(&Connected, 1, 10000), 1);
    const std::string Body = CommandRequest(TXMLCommand::XmlSessionSetup);
    EXPECT_TRUE(SendText(Console, "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
                                      Base64Encode("rulka:s3cret") +
                                      "\r\nContent-Type: text/xml\r\nContent-Length: " +
                                      std::to_string(Body.size()) + "\r\n\r\n" + Body));
    const std::string Reply = ReadReply(Console, 10000);
    EXPECT_EQ(Reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << Reply;
    EXPECT_NE(Reply.find("<status><value>1</value>"), std::string::npos) << Reply;
    Held.clear();
  }
  ASSERT_TRUE(PollUntil([&] { return Service.Sockets() == Baseline; }, 20))
      << Service.Sockets() - Baseline << " connections left";

  // An IPv4 host and its NAT64 address hold one bound together.
  const std::string V4 = Hosts.AddIPv4(), Nat64 = Hosts.AddNat64(V4);
  std::vector<TSocket> Held;
  ASSERT_TRUE(Hold(Held, V4, PerAddressConnections / 2, PerAddressConnections / 2));
  ASSERT_TRUE(Hold(Held, Nat64, PerAddressConnections / 2, PerAddressConnections))
      << Service.Sockets() - Baseline << " connections held";
  EXPECT_TRUE(Refused(Nat64));
  EXPECT_TRUE(Refused(V4));
  EXPECT_EQ(ClosedCount(Held), 0);
  EXPECT_EQ(Service.Stop(), 0);
}

// Strangers on more addresses than it takes to fill every connection slot,
// none delivering a request: a console from another address still gets in
// at once, and the consoles that had logged in keep their connections,
// also while the strangers go on opening more.
TEST_F(ServiceExposureTest, StrangersOnEverySlotLetAConsoleInAndNeverPushOneOut) {
  TServiceOptions Options;
  Options.Password = "s3cret";
  TServiceProcess Service(CoreProgram, Options);
  Service.Start();
  RaiseOpenFileLimit();
  const int Baseline = Service.Sockets();
  ASSERT_GT(Baseline, 0);

  // Two consoles log in over the IPv4 link and keep their connections.
  THttpTestClient Kept[2] = {THttpTestClient(Service.Url()), THttpTestClient(Service.Url())};
  for (THttpTestClient &Console : Kept)
    ASSERT_EQ(ReplyOutcome(Console.Post(CommandRequest(TXMLCommand::XmlSessionSetup),
                                        "rulka:s3cret")),
              "200 1 ");

  // Strangers on IPv4 addresses and on /64s of their own.
  TStrangerHosts Strangers(Service);
  std::vector<std::string> Sources;
  for (int I = 0; I < ConnectionSlots / PerAddressConnections + 8; ++I)
    Sources.push_back(I % 2 ? Strangers.AddIPv4() : Strangers.AddIPv6(I, 1));
  const int Wanted = ConnectionSlots + 200;
  auto OpenStrangers = [&](std::vector<TSocket> &Into, int Count) {
    for (int I = 0; I < Count; ++I) {
      Into.push_back(Strangers.Connect(Sources[Into.size() % Sources.size()]));
      ASSERT_TRUE(Into.back().Valid());
    }
  };
  std::vector<TSocket> Held;
  OpenStrangers(Held, Wanted);
  // Every slot is taken: the consoles' two and the strangers' rest.
  auto StrangersHeld = [&] { return static_cast<int>(Held.size()) - ClosedCount(Held); };
  ASSERT_TRUE(PollUntil([&] { return StrangersHeld() <= MaxConnections - 2; }, 30))
      << StrangersHeld() << " of " << Held.size() << " strangers' connections held";
  std::this_thread::sleep_for(1s);

  // A console on the IPv6 link is answered at once, and again over the
  // same connection.
  THttpTestClient Console("http://[" + Service.AddressV6() + "]:8703");
  const auto Asked = std::chrono::steady_clock::now();
  const THttpTestReply First =
      Console.Post(CommandRequest(TXMLCommand::XmlSessionSetup), "rulka:s3cret");
  EXPECT_EQ(ReplyOutcome(First), "200 1 ") << First.Error;
  EXPECT_LT(std::chrono::steady_clock::now() - Asked, 10s);

  // More strangers come; the consoles' connections stay theirs.
  OpenStrangers(Held, 300);
  EXPECT_TRUE(PollUntil([&] { return StrangersHeld() <= MaxConnections - 3; }, 30));
  std::this_thread::sleep_for(1s);
  for (THttpTestClient *Client : {&Kept[0], &Kept[1], &Console}) {
    SCOPED_TRACE(Client == &Console ? "the console that came in" : "a console logged in before");
    const THttpTestReply Again =
        Client->Post(CommandRequest(TXMLCommand::XmlGetStatus), "rulka:s3cret");
    EXPECT_EQ(ReplyOutcome(Again), "200 1 ") << Again.Error;
    EXPECT_EQ(Again.Connects, 0);
  }
  EXPECT_EQ(Service.Stop(), 0);
}

// Under the usual umask the folders the service creates are its own alone,
// and so are its database and the files SQLite keeps beside it, whoever
// runs it.
TEST_F(ServiceExposureTest, CreatedFoldersAndDatabaseArePrivate) {
  const mode_t OldMask = umask(022);
  for (bool AsNobody : {false, true}) {
    SCOPED_TRACE(AsNobody ? "as nobody" : "as root");
    TServiceOptions Options;
    Options.FreshData = true;
    Options.AsNobody = AsNobody;
    TServiceProcess Service(CoreProgram, Options);
    Service.Start();
    const uid_t Runner = AsNobody ? 65534 : 0;
    const std::string Brenmoor = Service.DataFolder() + "/Brenmoor";
    for (const std::string &Folder : {Brenmoor, Brenmoor + "/Tarvole"}) {
      uid_t Owner = 1;
      EXPECT_EQ(ModeOf(Folder, &Owner), 0700) << Folder;
      EXPECT_EQ(Owner, Runner) << Folder;
    }
    // Every file there: the database, and any journal, WAL or index. A
    // rollback journal may go between the listing and its stat; only what
    // is still there is looked at.
    int Files = 0;
    for (const auto &Entry : std::filesystem::directory_iterator(Brenmoor + "/Tarvole")) {
      uid_t Owner = 1;
      const int Mode = ModeOf(Entry.path().string(), &Owner);
      if (Mode < 0 && !std::filesystem::exists(Entry.path()))
        continue;
      EXPECT_EQ(Mode, 0600) << Entry.path();
      EXPECT_EQ(Owner, Runner) << Entry.path();
      ++Files;
    }
    EXPECT_GE(Files, 1);
    EXPECT_EQ(Service.Stop(), 0);
  }
  umask(OldMask);
}

// A service running as root over a database that belongs to another user
// leaves the file as it is, and when other users may read or write it, the
// service says so once at start, in its log and on standard error: the
// file, its owner, its mode and what to do.
TEST_F(ServiceExposureTest, AnotherUsersDatabaseOpenToOthersIsReportedAtStart) {
  for (int Mode : {0644, 0600}) {
    SCOPED_TRACE(Mode);
    TServiceProcess Service(CoreProgram);
    const std::string File = Service.DatabaseFile();
    ASSERT_EQ(chown(File.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(File.c_str(), static_cast<mode_t>(Mode)), 0);
    Service.Start();
    EXPECT_EQ(Service.Stop(), 0);

    const std::string Note = "The database " + File + " belongs to nobody (uid 65534) and other "
                             "users may read or write it (mode 0644), while it holds the console "
                             "password. Make it private with \"chmod 600 " + File + "\", or give "
                             "it to the service's user, root (uid 0), which makes it private at "
                             "its next start";
    const auto Logged = Service.Rows(
        "SELECT MESSAGE_TEXT, MESSAGE_TYPE FROM EVENT WHERE MESSAGE_TEXT LIKE 'The database %'", 2);
    const std::string Errors = Service.Errors();
    size_t Told = 0;
    for (size_t At = Errors.find(Note + "\n"); At != std::string::npos;
         At = Errors.find(Note + "\n", At + 1))
      ++Told;
    if (Mode == 0644) {
      EXPECT_EQ(Logged, (std::vector<std::vector<std::string>>{{Note, "1"}}));
      EXPECT_EQ(Told, 1u) << Errors;
    } else {
      EXPECT_TRUE(Logged.empty());
      EXPECT_EQ(Errors.find("The database "), std::string::npos) << Errors;
    }
    uid_t Owner = 0;
    EXPECT_EQ(ModeOf(File, &Owner), Mode);
    EXPECT_EQ(Owner, 65534u);
  }
}
