#pragma once
// The messages between the service and a transfer process
// (Core/TransferProcess.h). A frame is a length (4 bytes, in the machine's
// order: both ends are the same program) and that many bytes of CBOR
// holding one JSON value (CBOR carries any bytes in a text, as a mail's may
// be). A frame of length 0 holds no message: it is the beat by which a live
// child says so.
//
// What a child sends is read as a stranger's: a frame longer than the
// reader's bound is refused as soon as its length has come, and a message
// is parsed with a bounded nesting, never recursing once per level of what
// it claims.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Common/SysUtils.h"

// The largest message the service takes from a transfer process: its
// largest report (a mail's outcome: the relay's last reply line and
// libcurl's error text, each cut to a few hundred bytes by the child) with
// room to spare.
constexpr uint32_t MaxMessageBytes = 16384;
// The deepest nesting of arrays and objects a message may have; a report
// nests two.
constexpr size_t MaxMessageDepth = 8;

// A frame that breaks these rules: too long, no CBOR, nested too deep. The
// message is the service's own text.
TRV_EXCEPTION_CLASS(ETransferMessage, Exception);

// Message as one frame.
std::string FrameMessage(const nlohmann::json &Message);
// The frame of no message: a beat.
std::string FrameBeat();

// The frames of one connection, taken as its bytes arrive. It holds at most
// one frame and what came with it, never more than MaxBytes of a message.
class TFrameReader {
public:
  explicit TFrameReader(uint32_t MaxBytes = MaxMessageBytes) : FMaxBytes(MaxBytes) {}
  // Adds Count bytes as they came.
  void Append(const char *Bytes, size_t Count) { FBuffer.append(Bytes, Count); }
  // Takes the next whole frame: true with its message (null for a beat),
  // false while none is complete. Raises ETransferMessage for a length
  // above MaxBytes, as soon as the length has come, and for bytes that are
  // not one CBOR value of at most MaxMessageDepth levels without byte
  // strings.
  bool Next(nlohmann::json &Message);

private:
  const uint32_t FMaxBytes;
  std::string FBuffer;
};

// Writes all of Bytes to Fd; false when the other end is gone. A socket
// (Socket) is written without SIGPIPE; any other descriptor with write.
bool WriteAll(int Fd, const std::string &Bytes, bool Socket);
