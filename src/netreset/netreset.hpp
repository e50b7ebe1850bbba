#pragma once
// Repairs of the Windows network stack around VPN reconnections, with the standard tools.

#include <chrono>

namespace vpnombrix::netreset {

// Runs the full reset sequence; concurrent calls run one after the other.
void ResetNetworking();
// Flushes the resolver cache once, then leaves a task that flushes three more times,
// each a flush interval after the previous one ended.
void ClearDNSCache();

// The pause between the background flushes; tests shorten it, production never does.
inline constexpr std::chrono::milliseconds kFlushInterval{1000};
void SetFlushIntervalForTesting(std::chrono::milliseconds interval);

}  // namespace vpnombrix::netreset
