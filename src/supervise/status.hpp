#pragma once
// What the owners of supervised programs (the OpenVPN runs, the Tor manager) announce to the
// client: the connection states they move through and the record of one output line.

#include <string>
#include <string_view>

#include "event/event.hpp"

namespace vpnombrix::supervise {

// Connection states (empty: never started).
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kDisconnecting = "disconnecting";
inline constexpr std::string_view kDisconnected = "disconnected";

// The data of an "output" event: one line a supervised program printed, and the identifier of
// what it runs for (empty for Tor).
struct OutputData {
  std::string Id;
  std::string Output;

  // {"id":..,"output":..}
  event::Json ToJson() const {
    event::Json json;
    json["id"] = Id;
    json["output"] = Output;
    return json;
  }
};

}  // namespace vpnombrix::supervise
