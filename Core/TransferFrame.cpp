#include "Core/TransferFrame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

std::string FrameMessage(const nlohmann::json &Message) {
  const std::vector<uint8_t> Cbor = nlohmann::json::to_cbor(Message);
  const uint32_t Length = static_cast<uint32_t>(Cbor.size());
  std::string Bytes(reinterpret_cast<const char *>(&Length), sizeof Length);
  Bytes.append(Cbor.begin(), Cbor.end());
  return Bytes;
}

bool UnframeMessage(std::string &Buffer, nlohmann::json &Message) {
  uint32_t Length = 0;
  if (Buffer.size() < sizeof Length)
    return false;
  memcpy(&Length, Buffer.data(), sizeof Length);
  if (Buffer.size() - sizeof Length < Length)
    return false;
  Message = nlohmann::json::from_cbor(Buffer.begin() + sizeof Length,
                                      Buffer.begin() + sizeof Length + Length);
  Buffer.erase(0, sizeof Length + Length);
  return true;
}

bool WriteAll(int Fd, const std::string &Bytes, bool Socket) {
  size_t Done = 0;
  while (Done < Bytes.size()) {
    const char *Data = Bytes.data() + Done;
    const size_t Left = Bytes.size() - Done;
    const ssize_t N = Socket ? send(Fd, Data, Left, MSG_NOSIGNAL) : write(Fd, Data, Left);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      return false;
    Done += static_cast<size_t>(N);
  }
  return true;
}
