#pragma once
// The kill switch's window onto the Windows network configuration: PowerShell commands whose
// list-format output becomes records (WMI network adapters, connection profiles, the stored
// network profiles under the registry's network list), and the change of a stored category.
//
// Nothing is cached and no state is shared: every call runs its own PowerShell processes and
// builds its own records, so any task may call these at any time.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::killswitch {

// One network adapter as WMI reports it.
struct NetworkInterface {
  std::int32_t InterfaceIndex = 0;
  std::string Name;
  std::string Alias;
  std::int32_t ConnectionStatus = 0;
};

// One connected network as "Get-NetConnectionProfile" reports it.
struct NetConnectionProfile {
  std::int32_t InterfaceIndex = 0;
  std::string InterfaceAlias;
  std::string NetworkCategory;
  std::string Name;
  // Set by the strict kill switch when the interface is the TAP adapter.
  bool IsVPN = false;
};

// The marker of a stored category that was not read.
inline constexpr std::int32_t kCategoryUnread = -999;

// One stored network profile (a sub-key of the registry's network list).
struct NetworkConnectionProfile {
  std::string GUID;
  // 0 Public, 1 Private, 2 Domain, kCategoryUnread when not read.
  std::int32_t Category = kCategoryUnread;
  std::string Description;
  std::string ProfileName;
};

// "64" when PROGRAMFILES(X86) is set to a non-empty value, else "32".
std::string GetWinArch();

// Runs one PowerShell command (through the 64-bit PowerShell on 64-bit Windows when the
// command needs the 64-bit view) and returns its output lines. Never fails to the caller:
// failures are logged and whatever output there was is returned (one empty line at least).
std::vector<std::string> Command(const std::string& command);

// A WMI table query and its result.
struct WMIQuery {
  using Row = std::map<std::string, std::string>;
  using Rows = std::map<int, Row>;

  std::string Table;
  std::vector<std::string> Columns;
  Rows Data;

  // Runs the query of Table and Columns, keeps only the columns asked for, stores and
  // returns the table. Without columns nothing runs.
  Rows execute();
  // Runs a prepared script and parses its list-format output into rows.
  Rows getWMITable(const std::string& query) const;
};

// The lines of PowerShell's output: white space around it removed, carriage returns dropped,
// split at line feeds (empty output gives one empty line).
std::vector<std::string> OutputLines(std::string_view output);
// Parsers of the query outputs, apart from the runs so that they can be checked on their own.
WMIQuery::Rows parseWMITable(const std::vector<std::string>& lines);
std::vector<NetworkInterface> interfacesFromTable(const WMIQuery::Rows& table);
std::vector<NetConnectionProfile> parseNetConnectionProfiles(const std::vector<std::string>& lines);
// One stored profile from its property listing; kept is false when the listing gave nothing.
struct ParsedStoredProfile {
  NetworkConnectionProfile profile;
  bool kept = false;
};
ParsedStoredProfile parseStoredProfile(const std::string& guid,
                                       const std::vector<std::string>& lines);

// The stored network profiles, in the order the registry lists them.
std::vector<NetworkConnectionProfile> getNetworkConnectionProfiles();
// Sets the stored category of one profile. Always reports success; a failure shows only in
// the log that Command writes.
errortypes::Result<void> setNetworkConnectionProfileCategory(const std::string& guid, int category);

// Whether some element of a equals s, ignoring letter case.
bool InSlice(std::string_view s, const std::vector<std::string>& a);
// Substring test.
bool InString(std::string_view haystack, std::string_view needle);

// The JSON text of stored profiles in the backup layout: an array of objects with exactly the
// keys "GUID", "Category", "Description", "ProfileName", in that order. Empty text when the
// encoding fails.
std::string toJson(const std::vector<NetworkConnectionProfile>& profiles);
// Reads that layout back, accepting the keys in any letter case. Fails on text that is not a
// JSON array of objects.
errortypes::Result<std::vector<NetworkConnectionProfile>> profilesFromJson(std::string_view text);

// Makes outside text (network names, profile names, GUIDs) safe inside a PowerShell
// single-quoted string that itself sits in a double-quoted command: every single quote
// (typographic ones included) is doubled, and every character that a double-quoted string
// would interpret (backtick, dollar, double quotes) is escaped with a backtick.
std::string QuoteForPowerShell(std::string_view text);
// Whether text has the shape of a braced GUID: {8-4-4-4-12 hexadecimal digits}.
bool IsBracedGuid(std::string_view text);

// Go-like "%+v" renderings of the records, for the log.
std::string Describe(const NetworkInterface& ni);
std::string Describe(const NetConnectionProfile& ncp);

}  // namespace vpnombrix::killswitch
