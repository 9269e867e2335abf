#include "Common/IPUtil.h"

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <unistd.h>
#include <vector>

#include "Common/SysUtils.h"

const char PingPayload[32] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k',
                              'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
                              'w', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};

bool PingV4(TIPv4Address Address, uint32_t Timeout, uint32_t &RoundTrip) {
  uint32_t Ttl = 0;
  return PingV4Ex(Address, Timeout, RoundTrip, Ttl);
}

bool PingV6(const TIPv6Address &Address, uint32_t Timeout, uint32_t &RoundTrip) {
  uint32_t Ttl = 0;
  return PingV6Ex(Address, Timeout, RoundTrip, Ttl);
}

std::string GetLocalComputerName() {
  // A NetBIOS-style name: what Windows derives from a longer host name.
  constexpr size_t MaxNameLength = 15;
  // Room for the longest host name (HOST_NAME_MAX bytes) and its NUL.
  char Buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(Buffer, sizeof(Buffer)) != 0)
    return std::string();
  std::string Name(Buffer);
  Name = Name.substr(0, Name.find('.'));
  // Characters, not bytes: a cut inside a UTF-8 sequence would leave a name
  // that no reply document can carry.
  size_t End = 0;
  for (size_t Count = 0; Count < MaxNameLength && End < Name.size(); ++Count)
    NextCodePoint(Name, End);
  return Name.substr(0, End);
}

uint32_t InetAddrOf(const std::string &Text) {
  // inet_addr reads up to the first blank and ignores the rest, so
  // "1.2.3.4 junk" would pass; such a text is no address.
  for (unsigned char C : Text)
    if (C <= ' ' || C == 0x7f)
      return INADDR_NONE;
  return inet_addr(Text.c_str());
}

bool IPv4AddressOf(const std::string &Text, TIPv4Address &Address) {
  Address = InetAddrOf(Text);
  return Address != INADDR_NONE && Address != 0;
}

bool IsIPv4Address(const std::string &Text) {
  TIPv4Address Address;
  return IPv4AddressOf(Text, Address);
}

uint16_t SwapWord16(uint16_t W) {
  return static_cast<uint16_t>((W >> 8) | (W << 8));
}

namespace {

bool IsHexGroup(const std::string &Field) {
  if (Field.empty() || Field.size() > 4)
    return false;
  for (char C : Field)
    if (!isxdigit(static_cast<unsigned char>(C)))
      return false;
  return true;
}

} // namespace

bool ParseIPv6Groups(const std::string &Text, TIPv6Address &Address) {
  constexpr size_t Slots = 8;
  Address.fill(0);

  // Fields between colons; empty where two colons meet or at a colon end.
  // The empty text has no fields at all.
  std::vector<std::string> Fields;
  if (!Text.empty()) {
    size_t Start = 0;
    for (;;) {
      size_t Colon = Text.find(':', Start);
      Fields.push_back(Text.substr(Start, Colon - Start));
      if (Colon == std::string::npos)
        break;
      Start = Colon + 1;
    }
  }
  if (Fields.empty() || Fields.size() > Slots)
    return false; // incorrect number of groups

  for (const std::string &Field : Fields)
    if (!Field.empty() && !IsHexGroup(Field))
      return false;

  // Every empty field must come from one "::": it occurs at most once (":::"
  // holds it twice), and a colon at either end must be part of it.
  size_t DoubleColon = Text.find("::");
  bool HasDoubleColon = DoubleColon != std::string::npos;
  if (HasDoubleColon && Text.find("::", DoubleColon + 1) != std::string::npos)
    return false;
  if (Text.front() == ':' && Text.compare(0, 2, "::") != 0)
    return false;
  if (Text.back() == ':' && (Text.size() < 2 || Text.compare(Text.size() - 2, 2, "::") != 0))
    return false;
  if (!HasDoubleColon && Fields.size() != Slots)
    return false; // incorrect number of groups

  uint16_t Groups[Slots] = {};
  size_t Left = 0;
  for (size_t I = 0; I < Fields.size(); ++I) {
    if (Fields[I].empty()) {
      size_t Right = Slots;
      for (size_t J = Fields.size(); J-- > I && !Fields[J].empty();)
        Groups[--Right] = static_cast<uint16_t>(std::stoul(Fields[J], nullptr, 16));
      break;
    }
    Groups[Left++] = static_cast<uint16_t>(std::stoul(Fields[I], nullptr, 16));
  }

  // Network byte order: the high byte of each group first.
  for (size_t I = 0; I < Slots; ++I) {
    Address[2 * I] = static_cast<uint8_t>(Groups[I] >> 8);
    Address[2 * I + 1] = static_cast<uint8_t>(Groups[I] & 0xff);
  }
  return true;
}

bool IsIPv6Address(const std::string &Text) {
  TIPv6Address Address;
  return ParseIPv6Groups(Text, Address);
}
