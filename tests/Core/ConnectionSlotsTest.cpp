// Which client addresses the connection slots count as one peer.
#include "Core/ConnectionSlots.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace {

// The socket address of Text (IPv4 or IPv6) on the interface Interface
// (IPv6 only; 0 for none).
sockaddr_storage AddressOf(const std::string &Text, uint32_t Interface = 0) {
  sockaddr_storage Storage{};
  if (Text.find(':') == std::string::npos) {
    auto *V4 = reinterpret_cast<sockaddr_in *>(&Storage);
    V4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, Text.c_str(), &V4->sin_addr), 1) << Text;
  } else {
    auto *V6 = reinterpret_cast<sockaddr_in6 *>(&Storage);
    V6->sin6_family = AF_INET6;
    V6->sin6_scope_id = Interface;
    EXPECT_EQ(inet_pton(AF_INET6, Text.c_str(), &V6->sin6_addr), 1) << Text;
  }
  return Storage;
}

std::string PeerOf(const std::string &Text, uint32_t Interface = 0) {
  const sockaddr_storage Address = AddressOf(Text, Interface);
  return TConnectionSlots::PeerOf(reinterpret_cast<const sockaddr *>(&Address));
}

TEST(ConnectionSlotsTest, PeersOfAddresses) {
  struct TCase {
    const char *A;
    uint32_t InterfaceA;
    const char *B;
    uint32_t InterfaceB;
    bool SamePeer;
  };
  const TCase Cases[] = {
      {"198.18.0.1", 0, "198.18.0.2", 0, false},
      {"198.18.0.1", 0, "::ffff:198.18.0.1", 0, true},
      {"198.18.0.1", 0, "64:ff9b::198.18.0.1", 0, true},
      {"::ffff:198.18.0.1", 0, "64:ff9b::198.18.0.1", 0, true},
      {"64:ff9b::198.18.0.1", 0, "64:ff9b::198.18.0.2", 0, false},
      // Outside the NAT64 /96 an address is an IPv6 address like any other.
      {"64:ff9b:0:0:1::1", 0, "64:ff9b:0:0:2::2", 0, true},
      {"fd00:1:2:3::1", 0, "fd00:1:2:3:ffff::2", 0, true},
      {"fd00:1:2:3::1", 0, "fd00:1:2:4::1", 0, false},
      {"fe80::1", 2, "fe80::1", 2, true},
      {"fe80::1", 2, "fe80::2", 2, false},
      {"fe80::1", 2, "fe80::1", 3, false},
      {"febf::1", 2, "febf::2", 2, false},
      // Not link-local (fec0::/10): its /64 is the peer.
      {"fec0::1", 2, "fec0::2", 3, true},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(std::string(C.A) + "%" + std::to_string(C.InterfaceA) + " and " + C.B + "%" +
                 std::to_string(C.InterfaceB));
    const std::string A = PeerOf(C.A, C.InterfaceA), B = PeerOf(C.B, C.InterfaceB);
    EXPECT_FALSE(A.empty());
    EXPECT_EQ(A == B, C.SamePeer);
  }
  sockaddr Unix{};
  Unix.sa_family = AF_UNIX;
  EXPECT_EQ(TConnectionSlots::PeerOf(&Unix), "");
  EXPECT_EQ(TConnectionSlots::PeerOf(nullptr), "");
}

} // namespace
