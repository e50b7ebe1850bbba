#pragma once
// Repairs of the Windows network stack around VPN reconnections, with the standard tools.

#include <chrono>

#include "tasks/task_group.hpp"

namespace vpnombrix::netreset {

// The pause between the background flushes of ClearDNSCache.
inline constexpr std::chrono::milliseconds kFlushInterval{1000};

// Runs the full reset sequence; concurrent calls run one after the other.
void ResetNetworking();

// Flushes the resolver cache once, then leaves a task in group that flushes three more times,
// each an interval after the previous one ended. A stop requested of the group ends that task
// at its next pause. Tests shorten the interval; the service uses kFlushInterval.
void ClearDNSCache(tasks::TaskGroup& group, std::chrono::milliseconds interval = kFlushInterval);

}  // namespace vpnombrix::netreset
