#pragma once
// The messages between the service and a transfer process
// (Core/TransferProcess.h): each a JSON value in CBOR with its length before
// it (4 bytes, in the machine's order: both ends are the same program). CBOR
// carries any bytes in a text, as a mail's may be.

#include <string>

#include <nlohmann/json.hpp>

// Message as one frame: its length, then its CBOR.
std::string FrameMessage(const nlohmann::json &Message);

// Takes the first whole message off Buffer into Message; false while
// Buffer holds none.
bool UnframeMessage(std::string &Buffer, nlohmann::json &Message);

// Writes all of Bytes to Fd; false when the other end is gone. A socket
// (Socket) is written without SIGPIPE; any other descriptor with write.
bool WriteAll(int Fd, const std::string &Bytes, bool Socket);
