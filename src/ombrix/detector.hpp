#pragma once
// Reachability of the server list: every TCP server address is probed with a plain TCP
// connection, all at once (non-blocking connects on one thread, each with its own time limit),
// and the elapsed times are written into the list. One run at a time in the whole process.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ombrix/archive.hpp"

namespace vpnombrix::ombrix {

// The value of a failed probe, in nanoseconds.
inline constexpr std::int64_t kProbeFailedNs = 9'999'999'999;
inline constexpr auto kProbeTimeout = std::chrono::seconds(3);

// Measures the list in place and returns it. currentIp and forceCheck change nothing.
std::vector<ZIPEntry>& FastServerDetector(std::vector<ZIPEntry>& configs,
                                          const std::string& currentIp, bool forceCheck,
                                          std::chrono::milliseconds probeTimeout = kProbeTimeout);

// The addresses a run probes, in list order (duplicates stay).
std::vector<std::string> probeAddresses(const std::vector<ZIPEntry>& configs);

// Probes every address at once; per address its elapsed time in nanoseconds, or kProbeFailedNs.
// Results come in the order of addresses.
std::vector<std::int64_t> probeAll(const std::vector<std::string>& addresses,
                                   std::chrono::milliseconds probeTimeout);

// Writes the results of a run (elapsed nanoseconds to the addresses that took them) into the
// list, with checkTime as the time of the check.
void applyResults(std::vector<ZIPEntry>& configs,
                  const std::map<std::int64_t, std::vector<std::string>>& results,
                  std::int64_t checkTime);

}  // namespace vpnombrix::ombrix
