#include "Core/TransferFrame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;

// Builds the value of one message from the parser's events, refusing a
// nesting deeper than MaxMessageDepth before the parser goes down into it
// (the parser recurses once per level it enters), and byte strings, which
// no message holds.
class TMessageBuilder {
public:
  explicit TMessageBuilder(json &Root) : FRoot(Root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool Value) { return Put(Value); }
  bool number_integer(json::number_integer_t Value) { return Put(Value); }
  bool number_unsigned(json::number_unsigned_t Value) { return Put(Value); }
  bool number_float(json::number_float_t Value, const json::string_t &) { return Put(Value); }
  bool string(json::string_t &Value) { return Put(std::move(Value)); }
  bool binary(json::binary_t &) { return false; }
  bool start_object(std::size_t) { return Open(json::object()); }
  bool key(json::string_t &Key) {
    FKey = std::move(Key);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string &, const json::exception &) { return false; }

private:
  // Puts Value where the message stands now: the root, the next element of
  // the open array, or the member of the open object under the last key.
  // Only the innermost open container grows, so the places of the outer
  // ones stay valid.
  json *Place(json Value) {
    if (FOpen.empty()) {
      FRoot = std::move(Value);
      return &FRoot;
    }
    json &Parent = *FOpen.back();
    if (Parent.is_array()) {
      Parent.push_back(std::move(Value));
      return &Parent.back();
    }
    json &Member = Parent[FKey];
    Member = std::move(Value);
    return &Member;
  }
  bool Put(json Value) {
    Place(std::move(Value));
    return true;
  }
  bool Open(json Container) {
    if (FOpen.size() >= MaxMessageDepth)
      return false;
    FOpen.push_back(Place(std::move(Container)));
    return true;
  }
  bool Close() {
    FOpen.pop_back();
    return true;
  }

  json &FRoot;
  std::vector<json *> FOpen; // the open containers, outermost first
  json::string_t FKey;
};

} // namespace

std::string FrameMessage(const nlohmann::json &Message) {
  const std::vector<uint8_t> Cbor = nlohmann::json::to_cbor(Message);
  const uint32_t Length = static_cast<uint32_t>(Cbor.size());
  std::string Bytes(reinterpret_cast<const char *>(&Length), sizeof Length);
  Bytes.append(Cbor.begin(), Cbor.end());
  return Bytes;
}

std::string FrameBeat() {
  return std::string(sizeof(uint32_t), '\0');
}

bool TFrameReader::Next(nlohmann::json &Message) {
  uint32_t Length = 0;
  if (FBuffer.size() < sizeof Length)
    return false;
  memcpy(&Length, FBuffer.data(), sizeof Length);
  if (Length > FMaxBytes)
    throw ETransferMessage(
        Format("The transfer process sent a message of %lu bytes, more than the %lu it may send",
               static_cast<unsigned long>(Length), static_cast<unsigned long>(FMaxBytes)));
  if (FBuffer.size() - sizeof Length < Length)
    return false;
  Message = nullptr;
  if (Length > 0) {
    const auto First = FBuffer.begin() + sizeof Length;
    TMessageBuilder Builder(Message);
    bool Parsed = false;
    try {
      Parsed = nlohmann::json::sax_parse(First, First + Length, &Builder,
                                         nlohmann::json::input_format_t::cbor, true);
    } catch (const nlohmann::json::exception &) {
    }
    if (!Parsed)
      throw ETransferMessage("The transfer process sent a malformed message");
  }
  FBuffer.erase(0, sizeof Length + Length);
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
