#pragma once
// The server list: one ZIPEntry per location, built from the account's configuration archive
// (file names give country and city, contents the OpenVPN configurations), exchanged with the
// client as JSON and measured by FastServerDetector.

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::provider {

struct ZIPConfig {
  std::string TCP;
  std::string UDP;
};

struct ZIPEntry {
  std::string Name;
  std::string Country;
  std::string City;
  bool TCP = false;
  bool UDP = false;
  bool Premium = false;
  std::string IP;
  std::map<std::string, double> Pings;
  // Absent (written as null) until a measurement or the client sets it.
  std::optional<std::map<std::string, std::int64_t>> LastPingCheck;
  ZIPConfig Config;
  std::vector<ZIPEntry> Cities;
  std::map<std::string, double> TcpRemoteIps;
  std::map<std::string, double> UdpRemoteIps;
};

// The key of Pings and LastPingCheck, the value of an address before measurement, and the name
// of the double-VPN group (any letter case).
inline constexpr const char* kPingKey = "0.0.0.0";
inline constexpr double kUnmeasured = 99999.0;
inline constexpr const char* kDoubleVpn = "doublevpn";

// An archive past the limits below.
struct ArchiveLimitTag;
using ArchiveLimitError = errortypes::ErrorKind<ArchiveLimitTag>;

// What one archive may make the service hold.
struct ArchiveLimits {
  std::size_t maxMembers = 4096;
  std::uint64_t maxTotalBytes = 64u << 20;
};

nlohmann::ordered_json ToJson(const ZIPEntry& entry);
nlohmann::ordered_json ToJson(const std::vector<ZIPEntry>& entries);
// A list of entries as the client sends it (member names in any letter case); a wrong JSON type
// anywhere is an error.
[[nodiscard]] errortypes::Result<std::vector<ZIPEntry>> EntriesFromJson(const std::string& text);

// The "address:port" of every usable "remote" line of a configuration, in line order.
std::vector<std::string> extractRemoteIps(const std::string& configData);

// The sorted server list of an archive in memory (before measurement). An archive that cannot
// be opened, or that exceeds limits, is an error; a member that cannot be placed or read is
// skipped and logged.
// ip names the API address the archive came from, for the log.
[[nodiscard]] errortypes::Result<std::vector<ZIPEntry>> ReadArchive(
    const std::string& bytes, const std::string& ip, const ArchiveLimits& limits = {});

}  // namespace vpnombrix::provider
