#pragma once
// The line between the end-to-end test and the agent that it loads into the
// console program (agent/): a stream socket on which each side sends
// messages, each a list of texts. On the wire a message is its number of
// texts and then each text as its length and its bytes, every number on a
// line of its own: "2\n5\nhello\n0\n" is {"hello", ""}.
//
// The agent asks, the test answers; both block while they wait, which is
// short (a database read, a peer started).

#include <cerrno>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using TAgentMessage = std::vector<std::string>;

namespace AgentChannel {

inline void WriteAll(int Fd, const std::string &Bytes) {
  size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      throw std::runtime_error("the agent's channel is closed");
    Done += static_cast<size_t>(N);
  }
}

// False at the end of the stream before the first byte.
inline bool ReadByte(int Fd, char &C) {
  for (;;) {
    const ssize_t N = read(Fd, &C, 1);
    if (N == 1)
      return true;
    if (N < 0 && errno == EINTR)
      continue;
    return false;
  }
}

inline size_t ReadNumber(int Fd, bool &AtEnd) {
  std::string Digits;
  char C;
  AtEnd = false;
  while (ReadByte(Fd, C) && C != '\n') {
    if (C < '0' || C > '9' || Digits.size() > 9)
      throw std::runtime_error("the agent's channel carries no message");
    Digits += C;
  }
  if (Digits.empty()) {
    AtEnd = true;
    return 0;
  }
  return std::stoul(Digits);
}

} // namespace AgentChannel

inline void SendAgentMessage(int Fd, const TAgentMessage &Message) {
  std::string Bytes = std::to_string(Message.size()) + "\n";
  for (const std::string &Text : Message)
    Bytes += std::to_string(Text.size()) + "\n" + Text + "\n";
  AgentChannel::WriteAll(Fd, Bytes);
}

// False when the other side closed the channel between messages.
inline bool ReceiveAgentMessage(int Fd, TAgentMessage &Message) {
  using namespace AgentChannel;
  bool AtEnd;
  const size_t Count = ReadNumber(Fd, AtEnd);
  if (AtEnd)
    return false;
  Message.assign(Count, std::string());
  for (std::string &Text : Message) {
    const size_t Size = ReadNumber(Fd, AtEnd);
    Text.resize(Size + 1); // and the newline
    for (char &C : Text)
      if (!ReadByte(Fd, C))
        throw std::runtime_error("the agent's channel ended inside a message");
    Text.pop_back();
  }
  return true;
}
