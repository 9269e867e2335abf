#pragma once
// The bounds of the transfers that transfer processes make
// (Core/TransferProcess.h): every transfer ends, whatever its peer does. The
// service fixes them and hands them to the child in its request; the child
// gives them to libcurl, and the service itself kills a child that goes
// silent or past its time.

#include <cstdint>
#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "Common/SysUtils.h"

struct TTransferBounds {
  // A connection not made within this (its TLS handshake included) ends the
  // transfer.
  int32_t ConnectSeconds = 30;
  // A transfer that moves less than LowSpeedBytes a second for StallSeconds
  // ends.
  int32_t StallSeconds = 30;
  int32_t LowSpeedBytes = 1000;
  // A transfer process that sends nothing, not even its beat (once a
  // second), for this long is killed: it is stopped or hangs.
  int32_t SilenceSeconds = 15;
};

// The bounds in force: the defaults above, or where tests shorten them,
// "$TRV_TRANSFER_TIMEOUTS" = "<connect>,<stall>,<silence>" in seconds (each
// at least 1, the silence at least 2).
TTransferBounds TransferBounds();

// The bounds as a request carries them to the child, and back; the latter
// raises nlohmann::json::exception for a value of another shape.
nlohmann::json TransferBoundsJson(const TTransferBounds &Bounds);
TTransferBounds TransferBoundsFrom(const nlohmann::json &Value);

// A transfer that libcurl ended because it passed a bound; the message says
// which, in the service's words.
TRV_EXCEPTION_CLASS(ETransferTimeout, Exception);

// In the child: gives Client the connect time-out and the low-speed limit of
// Bounds (the overall limit is each transfer's own: CURLOPT_TIMEOUT_MS).
void BoundCurlTransfer(CURL *Client, const TTransferBounds &Bounds);

// In the child: the text for a transfer of Client that libcurl ended with
// CURLE_OPERATION_TIMEDOUT after ElapsedMs, whose overall limit was LimitMs:
// "The <What> could not connect to <Peer> within <n> s", "The <What> moved
// less than <n> bytes a second for <n> s" or "The <What> did not end within
// <n> s".
std::string TimedOutText(CURL *Client, const TTransferBounds &Bounds, const std::string &What,
                         const std::string &Peer, int64_t ElapsedMs, int64_t LimitMs);
