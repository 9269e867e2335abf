/*
 * Chooses the transfer bounds, carries them to the child as a three-number JSON array and reads
 * them back, applies them to a libcurl handle, and words the reason when libcurl ends a transfer
 * on one of them.
 */
#include "Core/TransferBounds.h"

#include <cstdio>
#include <cstdlib>

#include "Core/CurlLibrary.h"

TTransferBounds TransferBounds() {
  TTransferBounds Bounds;
  // Tests shorten the bounds, so that they need not wait for the defaults.
  if (const char *Timeouts = getenv("TRV_TRANSFER_TIMEOUTS")) {
    // All three values must parse and be in range, or every default stays: "5,5,1" changes
    // nothing, since the silence must exceed 1.
    int Connect = 0, Stall = 0, Silence = 0;
    if (sscanf(Timeouts, "%d,%d,%d", &Connect, &Stall, &Silence) == 3 && Connect > 0 &&
        Stall > 0 && Silence > 1) {
      Bounds.ConnectSeconds = Connect;
      Bounds.StallSeconds = Stall;
      Bounds.SilenceSeconds = Silence;
    }
  }
  return Bounds;
}

nlohmann::json TransferBoundsJson(const TTransferBounds &Bounds) {
  // Order connect, stall, low-speed bytes, as TransferBoundsFrom reads it; the silence bound is
  // not sent.
  return {Bounds.ConnectSeconds, Bounds.StallSeconds, Bounds.LowSpeedBytes};
}

TTransferBounds TransferBoundsFrom(const nlohmann::json &Value) {
  TTransferBounds Bounds;
  // at() raises for an array shorter than three.
  Bounds.ConnectSeconds = Value.at(0).get<int32_t>();
  Bounds.StallSeconds = Value.at(1).get<int32_t>();
  Bounds.LowSpeedBytes = Value.at(2).get<int32_t>();
  return Bounds;
}

void BoundCurlTransfer(CURL *Client, const TTransferBounds &Bounds) {
  const TCurlLibrary &Lib = Curl();
  Lib.EasySetopt(Client, CURLOPT_CONNECTTIMEOUT, static_cast<long>(Bounds.ConnectSeconds));
  Lib.EasySetopt(Client, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(Bounds.LowSpeedBytes));
  Lib.EasySetopt(Client, CURLOPT_LOW_SPEED_TIME, static_cast<long>(Bounds.StallSeconds));
}

std::string TimedOutText(CURL *Client, const TTransferBounds &Bounds, const std::string &What,
                         const std::string &Peer, int64_t ElapsedMs, int64_t LimitMs) {
  // A transfer that never got past its connection (and TLS handshake) has
  // no time of the moment its request could go.
  curl_off_t Ready = 0;
  Curl().EasyGetinfo(Client, CURLINFO_PRETRANSFER_TIME_T, &Ready);
  // Reaching the overall limit takes precedence over the other reasons; the limit is rounded up to
  // whole seconds, so 1500 ms reads "2 s".
  if (ElapsedMs >= LimitMs)
    return Format("The %s did not end within %lld s", What.c_str(),
                  static_cast<long long>((LimitMs + 999) / 1000));
  // A pretransfer time of zero means the transfer was never ready to send its request.
  if (Ready == 0)
    return Format("The %s could not connect to %s within %d s", What.c_str(), Peer.c_str(),
                  Bounds.ConnectSeconds);
  return Format("The %s moved less than %d bytes a second for %d s", What.c_str(),
                Bounds.LowSpeedBytes, Bounds.StallSeconds);
}
