#pragma once
// Reachability of the server list: every TCP server address is probed with a plain TCP
// connection and the elapsed times are written into the list. The probes run at once on one
// thread with non-blocking connects, with a bounded number of sockets open at a time (a probe
// starts as soon as an earlier one ends), each with its own time limit counted from its own
// start. A host name is resolved as part of its probe, on a resolver thread, so that lookups do
// not wait for each other; the resolver threads are tasks of the group the options name. One run
// at a time in the whole process.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "provider/archive.hpp"
#include "tasks/task_group.hpp"

namespace vpnombrix::provider {

// The value of a failed probe, in nanoseconds.
inline constexpr std::int64_t kProbeFailedNs = 9'999'999'999;
// A probe that never ran (no socket to be had, or no time left in the run): no result at all,
// neither reachable nor unreachable.
inline constexpr std::int64_t kProbeNotMeasured = -1;
inline constexpr auto kProbeTimeout = std::chrono::seconds(3);
// The most addresses one list from the client may ask to measure: more would not be answered
// in time.
inline constexpr std::size_t kMaxProbeAddresses = 20'000;

using ResolveResult =
    std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>;
// Looks up a host name and port, blocking; called on a resolver thread of the run.
using Resolver = std::function<ResolveResult(const std::string& host, const std::string& port)>;
// The system's resolver.
ResolveResult SystemResolve(const std::string& host, const std::string& port);

struct ProbeOptions {
  std::chrono::milliseconds probeTimeout = kProbeTimeout;
  // The most sockets open at once; 0: a quarter of the process's descriptor limit, at most 4096.
  std::size_t maxOpen = 0;
  // No probe starts later than this after the run began; the rest stay unmeasured, so that a
  // long list is still answered in time.
  std::chrono::milliseconds startLimit = std::chrono::seconds(20);
  // Empty: SystemResolve.
  Resolver resolver = {};
  // The group the resolver threads run in (the service's one task group), so that whoever owns
  // it waits for a lookup that outlasts its run. Empty: a group of the run's own, which nobody
  // waits for.
  std::shared_ptr<tasks::TaskGroup> tasks = {};
};

// Measures the list in place and returns it. currentIp and forceCheck change nothing.
std::vector<ZIPEntry>& FastServerDetector(std::vector<ZIPEntry>& configs,
                                          const std::string& currentIp, bool forceCheck,
                                          const ProbeOptions& options = {});

// The addresses a run probes, in list order (duplicates stay).
std::vector<std::string> probeAddresses(const std::vector<ZIPEntry>& configs);

// Probes every address; per address its elapsed time in nanoseconds, kProbeFailedNs, or
// kProbeNotMeasured. Results come in the order of addresses.
std::vector<std::int64_t> probeAll(const std::vector<std::string>& addresses,
                                   const ProbeOptions& options);

// Writes the results of a run (elapsed nanoseconds to the addresses that took them) into the
// list, with checkTime as the time of the check. A location's ping is the best of its results.
void applyResults(std::vector<ZIPEntry>& configs,
                  const std::map<std::int64_t, std::vector<std::string>>& results,
                  std::int64_t checkTime);

}  // namespace vpnombrix::provider
