#include "Common/IPUtil.h"

#include "support/EchoResponder.h"
#include "support/NetNs.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A value no echo ever writes: out parameters start with it, so a test sees
// whether a routine set them.
constexpr uint32_t Untouched = 0xC0FFEE;

// Who sends an echo inside a namespace: root, while the namespace's ping
// group range admits nobody, so only a raw socket works; or the user nobody
// without capabilities, while the range admits every group, so only an ICMP
// datagram socket works.
enum class TSender { Raw, Datagram };

const char *SenderName(TSender Sender) {
  return Sender == TSender::Raw ? "raw" : "datagram";
}

struct TEchoOutcome {
  bool Answered;
  uint32_t RoundTrip;
  uint32_t Ttl;
  long long ElapsedMs;
};

// One PingV4Ex or PingV6Ex, by the form of Address, from the calling process.
TEchoOutcome Echo(const std::string &Address, uint32_t Timeout) {
  TEchoOutcome Outcome{false, Untouched, Untouched, 0};
  auto Start = std::chrono::steady_clock::now();
  in_addr V4;
  TIPv6Address V6;
  if (inet_pton(AF_INET, Address.c_str(), &V4) == 1)
    Outcome.Answered = PingV4Ex(V4.s_addr, Timeout, Outcome.RoundTrip, Outcome.Ttl);
  else if (inet_pton(AF_INET6, Address.c_str(), V6.data()) == 1)
    Outcome.Answered = PingV6Ex(V6, Timeout, Outcome.RoundTrip, Outcome.Ttl);
  else
    throw std::runtime_error("not an address: " + Address);
  Outcome.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - Start)
                          .count();
  return Outcome;
}

void WriteProcFile(const std::string &Path, const std::string &Value) {
  std::ofstream Out(Path);
  Out << Value;
  Out.close();
  if (!Out)
    throw std::runtime_error("cannot write " + Path);
}

// Makes the calling process, already inside its namespace, the sender.
// GroupRangeOpen decides whether datagram sockets are allowed there.
void BecomeSender(TSender Sender, bool GroupRangeOpen) {
  WriteProcFile("/proc/sys/net/ipv4/ping_group_range", GroupRangeOpen ? "0 2147483647" : "1 0");
  if (Sender == TSender::Raw)
    return;
  const uid_t Nobody = 65534;
  if (setgroups(0, nullptr) != 0 || setresgid(Nobody, Nobody, Nobody) != 0 ||
      setresuid(Nobody, Nobody, Nobody) != 0)
    throw std::runtime_error("cannot become the user nobody");
}

TEchoOutcome EchoFrom(const TNetNs &Ns, TSender Sender, const std::string &Address,
                      uint32_t Timeout) {
  return Ns.Call([&] {
    BecomeSender(Sender, Sender == TSender::Datagram);
    return Echo(Address, Timeout);
  });
}

bool CanOpenIcmpSocket() {
  for (int Type : {SOCK_DGRAM, SOCK_RAW}) {
    int Fd = socket(AF_INET, Type, IPPROTO_ICMP);
    if (Fd >= 0) {
      close(Fd);
      return true;
    }
  }
  return false;
}

std::string Hex(const TIPv6Address &Address) {
  std::string Text;
  char Byte[3];
  for (uint8_t B : Address) {
    snprintf(Byte, sizeof(Byte), "%02x", B);
    Text += Byte;
  }
  return Text;
}

} // namespace

class IPUtilTest : public ::testing::Test {};

#define SKIP_WITHOUT_NAMESPACES()                                                                  \
  if (std::string Why = NetNsUnavailableReason(); !Why.empty())                                    \
  GTEST_SKIP() << Why

TEST_F(IPUtilTest, IsIPv4AddressTakesTheClassicNotations) {
  struct Case {
    const char *Text;
    bool Expected;
  } Cases[] = {
      {"192.168.1.1", true}, {"10.1", true},      {"0x7f.0.0.1", true},       {"017.0.0.1", true},
      {"3232235777", true},  {"0.0.0.0", false},  {"255.255.255.255", false}, {"0xffffffff", false},
      {"1.2.3.4.5", false},  {"", false},         {"256.1.1.1", false},       {"08.1.1.1", false},
      {"abc", false},        {" 1.2.3.4", false}, {"1.2.3.4 junk", false},    {"1.2.3.4\n", false},
      {"1.2.3.4/24", false},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(IsIPv4Address(C.Text), C.Expected) << '"' << C.Text << '"';
}

TEST_F(IPUtilTest, IPv4AddressOfGivesNetworkByteOrder) {
  struct Case {
    const char *Text;
    const char *Dotted;
  } Cases[] = {
      {"192.168.1.1", "192.168.1.1"}, {"10.1", "10.0.0.1"},      {"10.1.2", "10.1.0.2"},
      {"0x7f.0.0.1", "127.0.0.1"},    {"017.0.0.1", "15.0.0.1"}, {"3232235777", "192.168.1.1"},
  };
  for (const Case &C : Cases) {
    TIPv4Address Address = 0;
    ASSERT_TRUE(IPv4AddressOf(C.Text, Address)) << C.Text;
    char Text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &Address, Text, sizeof(Text));
    EXPECT_STREQ(Text, C.Dotted) << C.Text;
  }
  // The first octet in the lowest-addressed byte.
  const uint8_t Loopback[4] = {127, 0, 0, 1};
  uint32_t Address = InetAddrOf("127.0.0.1");
  EXPECT_EQ(std::memcmp(Loopback, &Address, 4), 0);
}

TEST_F(IPUtilTest, InetAddrOfGivesAllOnesForWhatItCannotRead) {
  for (std::string Text :
       {std::string("x"), std::string("1.2.3.256"), std::string("255.255.255.255"),
        std::string("1.2.3.4\0.5", 10), std::string("")})
    EXPECT_EQ(InetAddrOf(Text), 0xffffffffu) << Text;
  TIPv4Address Address = 1;
  EXPECT_FALSE(IPv4AddressOf("nonsense", Address));
  EXPECT_EQ(Address, 0xffffffffu);
}

TEST_F(IPUtilTest, IsIPv6AddressFollowsTheGroupRules) {
  struct Case {
    const char *Text;
    bool Expected;
  } Cases[] = {
      {"1:2:3:4:5:6:7:8", true},
      {"fe80::1", true},
      {"::1", true},
      {"::", true},
      {"1::", true},
      {"2001:DB8::abcd", true},
      {"1:2:3:4:5:6::8", true},
      {"ffff:FFFF:0:00:000:0000:a:B", true},
      {"abc", false},
      {"1:2:3", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"12345::1", false},
      {"1::2::3", false},
      {":1", false},
      {"1:", false},
      {"::ffff:1.2.3.4", false},
      {"fe80::1%4", false},
      {"[::1]", false},
      {" ::1", false},
      {"::1 ", false},
      {"::2:3:4:5:6:7:8", false},
      {"1:2:3:4:5:6:7::", false},
      {"", false},
      {":", false},
      {":::", false},
      {"1:::2", false},
      {"::1:", false},
      {":1::", false},
      {"g::1", false},
      {"1:2:3:4:5:6:7:", false},
      {"-1::", false},
      {"+1::", false},
      {"0x1::", false},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(IsIPv6Address(C.Text), C.Expected) << '"' << C.Text << '"';
}

TEST_F(IPUtilTest, ParseIPv6GroupsFillsSlotsInNetworkOrder) {
  struct Case {
    const char *Text;
    const char *Bytes;
  } Cases[] = {
      {"fe80::1", "fe800000000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
      {"::1", "00000000000000000000000000000001"},
      {"1::", "00010000000000000000000000000000"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"1:2:3:4:5:6::8", "00010002000300040005000600000008"},
      {"2001:DB8::abcd", "20010db800000000000000000000abcd"},
      {"1:2::7:8", "00010002000000000000000000070008"},
  };
  for (const Case &C : Cases) {
    TIPv6Address Address;
    ASSERT_TRUE(ParseIPv6Groups(C.Text, Address)) << C.Text;
    EXPECT_EQ(Hex(Address), C.Bytes) << C.Text;
    // The same bytes as the system's own parser gives.
    TIPv6Address System;
    ASSERT_EQ(inet_pton(AF_INET6, C.Text, System.data()), 1) << C.Text;
    EXPECT_EQ(Address, System) << C.Text;
  }
}

TEST_F(IPUtilTest, ParseIPv6GroupsZeroesTheAddressOnFailure) {
  for (const char *Text : {"1::2::3", "1:2:3", "12345::1", ""}) {
    TIPv6Address Address;
    Address.fill(0xab);
    EXPECT_FALSE(ParseIPv6Groups(Text, Address)) << Text;
    EXPECT_EQ(Hex(Address), std::string(32, '0')) << Text;
  }
}

TEST_F(IPUtilTest, SwapWord16ExchangesTheBytes) {
  EXPECT_EQ(SwapWord16(0x1234), 0x3412);
  EXPECT_EQ(SwapWord16(0x00ff), 0xff00);
  EXPECT_EQ(SwapWord16(0), 0);
  EXPECT_EQ(SwapWord16(SwapWord16(0xfe80)), 0xfe80);
}

TEST_F(IPUtilTest, ComputerNameIsTheShortHostName) {
  char Host[256] = {};
  ASSERT_EQ(gethostname(Host, sizeof(Host) - 1), 0);
  std::string Expected(Host);
  Expected = Expected.substr(0, Expected.find('.')).substr(0, 15);
  EXPECT_EQ(GetLocalComputerName(), Expected);
}

TEST_F(IPUtilTest, ComputerNameIsCutAtTheFirstDotAndAfter15Characters) {
  if (geteuid() != 0)
    GTEST_SKIP() << "setting a host name in a UTS namespace needs root";
  struct Case {
    const char *HostName;
    const char *Expected;
  } Cases[] = {
      {"trvhost", "trvhost"},
      {"trvhost.example.org", "trvhost"},
      {"exactly15chars1", "exactly15chars1"},
      {"exactly15chars1.lan", "exactly15chars1"},
      {"averyveryverylonghostname", "averyveryverylo"},
      {"averyveryverylonghostname.lan", "averyveryverylo"},
      {"a.b", "a"},
      {"", ""},
      // Characters, not bytes: a letter outside ASCII is never split.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn\xC3\xA9"},
      {"abcdefghijklm\xC3\xA9.lan", "abcdefghijklm\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "\xE2\x82\xAC\xE2\x82\xAC",
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "\xE2\x82\xAC"}, // sixteen euro signs give fifteen
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
       "\xF0\x9F\x98\x80",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      // A byte that starts no UTF-8 sequence is one character of its own.
      {"abc\xFF\xC3-defghijklmnop", "abc\xFF\xC3-defghijkl"},
      {"abcdefghijklmn\xC3", "abcdefghijklmn\xC3"},
  };
  for (const Case &C : Cases) {
    std::string Name = RunInChild([&] {
      if (unshare(CLONE_NEWUTS) != 0 || sethostname(C.HostName, strlen(C.HostName)) != 0)
        throw std::runtime_error("cannot set the host name");
      return GetLocalComputerName();
    });
    EXPECT_EQ(Name, C.Expected) << C.HostName;
  }
}

TEST_F(IPUtilTest, LoopbackAnswers) {
  if (!CanOpenIcmpSocket())
    GTEST_SKIP() << "this process may open neither an ICMP datagram socket "
                    "(net.ipv4.ping_group_range) nor a raw socket";
  int DefaultTtl = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_default_ttl") >> DefaultTtl; // 64 unless changed

  TEchoOutcome V4 = Echo("127.0.0.1", 1000);
  EXPECT_TRUE(V4.Answered);
  EXPECT_LT(V4.RoundTrip, 1000u);
  EXPECT_EQ(V4.Ttl, static_cast<uint32_t>(DefaultTtl));

  TEchoOutcome V6 = Echo("::1", 1000);
  EXPECT_TRUE(V6.Answered);
  EXPECT_LT(V6.RoundTrip, 1000u);
  EXPECT_EQ(V6.Ttl, 0u);

  uint32_t RoundTrip = Untouched;
  EXPECT_TRUE(PingV4(htonl(INADDR_LOOPBACK), 1000, RoundTrip));
  EXPECT_LT(RoundTrip, 1000u);
  RoundTrip = Untouched;
  EXPECT_TRUE(
      PingV6(TIPv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1000, RoundTrip));
  EXPECT_LT(RoundTrip, 1000u);
}

TEST_F(IPUtilTest, PeerAnswersOverVethLink) {
  SKIP_WITHOUT_NAMESPACES();
  TNetNs Pinger, Peer;
  TVethLink Link(&Pinger, &Peer);
  for (TSender Sender : {TSender::Raw, TSender::Datagram}) {
    SCOPED_TRACE(SenderName(Sender));
    TEchoOutcome V4 = EchoFrom(Pinger, Sender, Link.IPv4(TLinkEnd::B), 1000);
    EXPECT_TRUE(V4.Answered);
    EXPECT_LT(V4.RoundTrip, 1000u);
    EXPECT_EQ(V4.Ttl, 64u); // the peer's default, one hop, not routed
    TEchoOutcome V6 = EchoFrom(Pinger, Sender, Link.IPv6(TLinkEnd::B), 1000);
    EXPECT_TRUE(V6.Answered);
    EXPECT_LT(V6.RoundTrip, 1000u);
    EXPECT_EQ(V6.Ttl, 0u);
  }
}

namespace {

// Round trips to a peer whose answers the link holds back by a set delay.
struct TDelayedEchoes {
  static constexpr int Count = 8;
  bool Answered[Count];
  double Precise[Count]; // ms with the fraction
  uint32_t Whole[Count]; // the whole-millisecond form
};

} // namespace

// The round trip is the kernel's receive time of the answer less the send
// time, kept to the fraction of a millisecond: a thread that reads the
// answer 50 ms late (busy, descheduled) does not lengthen it, on raw and
// datagram sockets, over IPv4 and IPv6. The peer answers about 20 ms after
// each request arrives and notes how long it held each one: the round trip
// is that plus the time on the link, a fraction of a millisecond.
TEST_F(IPUtilTest, RoundTripIsTheKernelsReceiveTimeNotTheReadersWakeUp) {
  SKIP_WITHOUT_NAMESPACES();
  TNetNs Pinger, Peer;
  TVethLink Link(&Pinger, &Peer);
  Peer.SetSysctl("net.ipv4.icmp_echo_ignore_all", "1");
  Peer.SetSysctl("net.ipv6.icmp.echo_ignore_all", "1");
  TEchoResponder Responder(Peer);
  // Neighbours resolved before, so that each echo below is one exchange.
  ASSERT_TRUE(EchoFrom(Pinger, TSender::Raw, Link.IPv4(TLinkEnd::B), 1000).Answered);
  ASSERT_TRUE(EchoFrom(Pinger, TSender::Raw, Link.IPv6(TLinkEnd::B), 1000).Answered);
  const int Delay = 20;
  Responder.DelayMs = Delay;
  for (TSender Sender : {TSender::Raw, TSender::Datagram}) {
    for (bool V6 : {false, true}) {
      const std::string Address = V6 ? Link.IPv6(TLinkEnd::B) : Link.IPv4(TLinkEnd::B);
      SCOPED_TRACE(std::string(SenderName(Sender)) + " " + Address);
      const size_t HeldBefore = Responder.Holds().size();
      TDelayedEchoes R = Pinger.Call([&] {
        BecomeSender(Sender, Sender == TSender::Datagram);
        SetEchoReadDelay(50);
        TDelayedEchoes Result{};
        in_addr A4{};
        TIPv6Address A6{};
        inet_pton(AF_INET, Address.c_str(), &A4);
        inet_pton(AF_INET6, Address.c_str(), A6.data());
        for (int I = 0; I < TDelayedEchoes::Count; ++I) {
          uint32_t Ttl = 0;
          if (I % 2 == 0)
            Result.Answered[I] = V6 ? PingV6Precise(A6, 1000, Result.Precise[I])
                                    : PingV4Precise(A4.s_addr, 1000, Result.Precise[I]);
          else
            Result.Answered[I] = V6 ? PingV6Ex(A6, 1000, Result.Whole[I], Ttl)
                                    : PingV4Ex(A4.s_addr, 1000, Result.Whole[I], Ttl);
        }
        return Result;
      });
      const std::vector<double> Holds = Responder.Holds();
      ASSERT_EQ(Holds.size(), HeldBefore + TDelayedEchoes::Count);
      // The late read would add 50 ms to every echo. The time between the
      // link and the clocks read around it (the responder's after its
      // sleep, the sender's before its send) is not on either side's
      // kernel time; on a busy machine a preempted thread adds some
      // milliseconds to one echo or another, never to all of them. So each
      // echo must stay well under the late read, and the closest of each
      // form within 2 ms of the hold.
      double ClosestPrecise = 1e9, ClosestWhole = 1e9;
      for (int I = 0; I < TDelayedEchoes::Count; ++I) {
        EXPECT_TRUE(R.Answered[I]) << I;
        const double Held = Holds[HeldBefore + I];
        ASSERT_GE(Held, Delay) << I;
        if (I % 2 == 0) {
          RecordProperty(std::string(SenderName(Sender)) + (V6 ? "V6" : "V4") + "LinkUs" +
                             std::to_string(I),
                         static_cast<int>((R.Precise[I] - Held) * 1000));
          EXPECT_GE(R.Precise[I], Held) << I;
          EXPECT_LT(R.Precise[I], Held + 25) << I;
          EXPECT_NE(R.Precise[I], std::floor(R.Precise[I])) << "the fraction is kept";
          ClosestPrecise = std::min(ClosestPrecise, R.Precise[I] - Held);
        } else {
          EXPECT_GE(R.Whole[I], static_cast<uint32_t>(std::floor(Held))) << I;
          EXPECT_LE(R.Whole[I], static_cast<uint32_t>(std::ceil(Held + 25))) << I;
          ClosestWhole = std::min(ClosestWhole, R.Whole[I] - Held);
        }
      }
      EXPECT_LT(ClosestPrecise, 2);
      EXPECT_LE(ClosestWhole, 2);
    }
  }
}

TEST_F(IPUtilTest, PeerLinkDownGivesFalseAfterTimeoutAndLeavesOutputs) {
  SKIP_WITHOUT_NAMESPACES();
  TNetNs Pinger, Peer;
  TVethLink Link(&Pinger, &Peer);
  // Answered first, so the neighbour entries are known when the link fails.
  ASSERT_TRUE(EchoFrom(Pinger, TSender::Raw, Link.IPv4(TLinkEnd::B), 1000).Answered);
  ASSERT_TRUE(EchoFrom(Pinger, TSender::Raw, Link.IPv6(TLinkEnd::B), 1000).Answered);
  Link.SetUp(TLinkEnd::B, false);

  constexpr uint32_t Timeout = 500;
  for (TSender Sender : {TSender::Raw, TSender::Datagram})
    for (const std::string &Address : {Link.IPv4(TLinkEnd::B), Link.IPv6(TLinkEnd::B)}) {
      SCOPED_TRACE(std::string(SenderName(Sender)) + " " + Address);
      TEchoOutcome Outcome = EchoFrom(Pinger, Sender, Address, Timeout);
      EXPECT_FALSE(Outcome.Answered);
      EXPECT_EQ(Outcome.RoundTrip, Untouched);
      EXPECT_EQ(Outcome.Ttl, Untouched);
      // The kernel may refuse the request at once (no neighbour over a
      // link without carrier); otherwise the wait ends with the time-out.
      EXPECT_LT(Outcome.ElapsedMs, Timeout + 3000);
    }

  // Back up, the peer answers again; the neighbour lookup left over from the
  // outage may still swallow the first request.
  Link.SetUp(TLinkEnd::B, true);
  bool Answered = false;
  for (int Try = 0; Try < 5 && !Answered; ++Try)
    Answered = EchoFrom(Pinger, TSender::Raw, Link.IPv4(TLinkEnd::B), 1000).Answered;
  EXPECT_TRUE(Answered);
}

TEST_F(IPUtilTest, AddressWithoutRouteGivesFalse) {
  SKIP_WITHOUT_NAMESPACES();
  // The peers' addresses exist, but the lone namespace has no route to them.
  TNetNs Lone, Left, Right;
  TVethLink Elsewhere(&Left, &Right);
  for (TSender Sender : {TSender::Raw, TSender::Datagram})
    for (const std::string &Address : {Elsewhere.IPv4(TLinkEnd::B), Elsewhere.IPv6(TLinkEnd::B)}) {
      SCOPED_TRACE(std::string(SenderName(Sender)) + " " + Address);
      TEchoOutcome Outcome = EchoFrom(Lone, Sender, Address, 1000);
      EXPECT_FALSE(Outcome.Answered);
      EXPECT_EQ(Outcome.RoundTrip, Untouched);
      EXPECT_EQ(Outcome.Ttl, Untouched);
    }
}

namespace {

// Pinger -- Router -- Far; the router answers, forwards, but prohibits
// Far, and answers requests to it with "destination unreachable".
struct TProhibitedFar {
  TNetNs Pinger, Router, Far;
  TVethLink Near{&Pinger, &Router}, Beyond{&Router, &Far};
  const std::string FarV4 = Beyond.IPv4(TLinkEnd::B), FarV6 = Beyond.IPv6(TLinkEnd::B);

  TProhibitedFar() {
    Pinger.Ip({"route", "add", FarV4, "via", Near.IPv4(TLinkEnd::B)});
    Pinger.Ip({"-6", "route", "add", FarV6, "via", Near.IPv6(TLinkEnd::B)});
    Router.SetSysctl("net.ipv4.ip_forward", "1");
    Router.SetSysctl("net.ipv6.conf.all.forwarding", "1");
    Router.Ip({"route", "add", "prohibit", FarV4});
    Router.Ip({"-6", "route", "add", "prohibit", FarV6});
  }
};

} // namespace

TEST_F(IPUtilTest, ErrorReplyGivesFalseButSetsRoundTripAndTtl) {
  SKIP_WITHOUT_NAMESPACES();
  TProhibitedFar Net;
  const TNetNs &Pinger = Net.Pinger;
  const std::string &FarV4 = Net.FarV4, &FarV6 = Net.FarV6;

  // A long time-out, so that the error ending the wait stands out from it
  // however late a loaded machine runs the echo.
  constexpr uint32_t Timeout = 20000;
  for (TSender Sender : {TSender::Raw, TSender::Datagram}) {
    SCOPED_TRACE(SenderName(Sender));
    TEchoOutcome V4 = EchoFrom(Pinger, Sender, FarV4, Timeout);
    EXPECT_FALSE(V4.Answered);
    EXPECT_LT(V4.RoundTrip, Timeout);
    EXPECT_EQ(V4.Ttl, 64u);                // the router's message, one hop
    EXPECT_LT(V4.ElapsedMs, Timeout / 2); // the error ends the wait
    TEchoOutcome V6 = EchoFrom(Pinger, Sender, FarV6, Timeout);
    EXPECT_FALSE(V6.Answered);
    EXPECT_LT(V6.RoundTrip, Timeout);
    EXPECT_EQ(V6.Ttl, 0u);
    EXPECT_LT(V6.ElapsedMs, Timeout / 2);
  }
}

TEST_F(IPUtilTest, ConcurrentEchoesMatchOnlyTheirOwnAnswers) {
  SKIP_WITHOUT_NAMESPACES();
  // While one echo waits in vain for a dead peer, others exchange echoes
  // with a live one; the waiting echo must ignore their replies, and each
  // of the others must get its own.
  TNetNs Pinger, Live, Dead;
  TVethLink ToLive(&Pinger, &Live), ToDead(&Pinger, &Dead);
  ToDead.SetUp(TLinkEnd::B, false);

  struct TResult {
    TEchoOutcome DeadV4, DeadV6;
    int LiveEchoes;
    int LiveFailures;
  };
  for (TSender Sender : {TSender::Raw, TSender::Datagram}) {
    SCOPED_TRACE(SenderName(Sender));
    TResult Result = Pinger.Call([&] {
      BecomeSender(Sender, Sender == TSender::Datagram);
      std::atomic<bool> Done{false};
      std::atomic<int> Echoes{0}, Failures{0};
      std::vector<std::thread> Threads;
      for (const std::string &Address : {ToLive.IPv4(TLinkEnd::B), ToLive.IPv6(TLinkEnd::B)})
        for (int I = 0; I < 2; ++I)
          Threads.emplace_back([&, Address] {
            for (int N = 0; N < 200 && !Done; ++N) {
              TEchoOutcome Outcome = Echo(Address, 1000);
              ++Echoes;
              if (!Outcome.Answered)
                ++Failures;
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          });
      TResult R{};
      std::thread DeadV6([&] { R.DeadV6 = Echo(ToDead.IPv6(TLinkEnd::B), 600); });
      R.DeadV4 = Echo(ToDead.IPv4(TLinkEnd::B), 600);
      DeadV6.join();
      Done = true;
      for (std::thread &T : Threads)
        T.join();
      R.LiveEchoes = Echoes;
      R.LiveFailures = Failures;
      return R;
    });
    for (const TEchoOutcome &Dead : {Result.DeadV4, Result.DeadV6}) {
      EXPECT_FALSE(Dead.Answered);
      EXPECT_EQ(Dead.RoundTrip, Untouched);
      EXPECT_EQ(Dead.Ttl, Untouched);
      EXPECT_GE(Dead.ElapsedMs, 600); // the live replies did not end its wait
    }
    EXPECT_GT(Result.LiveEchoes, 20);
    EXPECT_EQ(Result.LiveFailures, 0);
  }
}

TEST_F(IPUtilTest, NoSocketPermissionGivesFalse) {
  SKIP_WITHOUT_NAMESPACES();
  // An unprivileged user where the ping group range admits nobody can open
  // neither kind of socket.
  TNetNs Pinger, Peer;
  TVethLink Link(&Pinger, &Peer);
  for (const std::string &Address : {std::string("127.0.0.1"), Link.IPv6(TLinkEnd::B)}) {
    TEchoOutcome Outcome = Pinger.Call([&] {
      BecomeSender(TSender::Datagram, false);
      return Echo(Address, 1000);
    });
    EXPECT_FALSE(Outcome.Answered) << Address;
    EXPECT_EQ(Outcome.RoundTrip, Untouched) << Address;
    EXPECT_EQ(Outcome.Ttl, Untouched) << Address;
  }
}

// Sockets kept by the caller serve echo after echo: each family's socket is
// opened once (a raw one without a datagram attempt once the system has
// refused that), an error answer or one that comes after its exchange gave
// up leaves the next echo unharmed, and a socket that fails is replaced
// within the same echo.
TEST_F(IPUtilTest, KeptSocketsServeEveryEchoAndOutliveErrors) {
  SKIP_WITHOUT_NAMESPACES();
  TProhibitedFar Net;
  const TNetNs &Pinger = Net.Pinger;
  const TVethLink &Near = Net.Near;
  const std::string &FarV4 = Net.FarV4, &FarV6 = Net.FarV6;
  // Neighbours resolved before.
  ASSERT_TRUE(EchoFrom(Pinger, TSender::Raw, Near.IPv4(TLinkEnd::B), 1000).Answered);
  ASSERT_TRUE(EchoFrom(Pinger, TSender::Raw, Near.IPv6(TLinkEnd::B), 1000).Answered);

  struct TFamily {
    bool Answered[4];  // near, far (an error), far given up at once, near
    bool SameSocket;   // every echo above on the socket the first opened
    bool Datagram, RawOnly;
    bool AfterClose;   // near again, its socket closed behind its back
    bool Reopened;     // and a socket is kept again
  };
  struct TKept {
    TFamily V4, V6;
  };
  for (TSender Sender : {TSender::Raw, TSender::Datagram}) {
    SCOPED_TRACE(SenderName(Sender));
    const TKept Result = Pinger.Call([&] {
      BecomeSender(Sender, Sender == TSender::Datagram);
      TEchoSockets Sockets;
      TKept R{};
      auto Run = [&](TFamily &F, TEchoSockets::TSocket &Socket, auto Ping,
                     const std::string &NearText, const std::string &FarText) {
        double RoundTrip = 0;
        F.Answered[0] = Ping(NearText, 1000, RoundTrip);
        const int Fd = Socket.Fd;
        F.Answered[1] = Ping(FarText, 1000, RoundTrip);
        F.Answered[2] = Ping(FarText, 0, RoundTrip);
        // The error of the echo given up arrives meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        F.Answered[3] = Ping(NearText, 1000, RoundTrip);
        F.SameSocket = Fd >= 0 && Socket.Fd == Fd;
        F.Datagram = Socket.Datagram;
        F.RawOnly = Socket.RawOnly;
        close(Socket.Fd);
        F.AfterClose = Ping(NearText, 1000, RoundTrip);
        struct stat Status;
        F.Reopened = fstat(Socket.Fd, &Status) == 0 && S_ISSOCK(Status.st_mode);
      };
      auto V4 = [&](const std::string &Text, uint32_t Timeout, double &RoundTrip) {
        in_addr A;
        inet_pton(AF_INET, Text.c_str(), &A);
        return PingV4Precise(A.s_addr, Timeout, RoundTrip, Sockets);
      };
      auto V6 = [&](const std::string &Text, uint32_t Timeout, double &RoundTrip) {
        TIPv6Address A;
        inet_pton(AF_INET6, Text.c_str(), A.data());
        return PingV6Precise(A, Timeout, RoundTrip, Sockets);
      };
      Run(R.V4, Sockets.V4, V4, Near.IPv4(TLinkEnd::B), FarV4);
      Run(R.V6, Sockets.V6, V6, Near.IPv6(TLinkEnd::B), FarV6);
      return R;
    });
    for (const TFamily &F : {Result.V4, Result.V6}) {
      EXPECT_TRUE(F.Answered[0]);
      EXPECT_FALSE(F.Answered[1]);
      EXPECT_FALSE(F.Answered[2]);
      EXPECT_TRUE(F.Answered[3]) << "an earlier error stopped the next echo";
      EXPECT_TRUE(F.SameSocket);
      EXPECT_EQ(F.Datagram, Sender == TSender::Datagram);
      EXPECT_EQ(F.RawOnly, Sender == TSender::Raw);
      EXPECT_TRUE(F.AfterClose);
      EXPECT_TRUE(F.Reopened);
    }
  }
}
