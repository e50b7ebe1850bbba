#pragma once
// Migration of an older client version's XML settings into the new client's JSON settings.
// Only the account code is carried over; the rest of the old file must merely be valid.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "errortypes/errortypes.hpp"
#include "installer/log.hpp"

namespace vpnombrix::installer {

// The older client's settings file. Elements that are absent keep these values.
struct OldSettings {
  bool autorun = false;
  bool autoconnect = false;
  bool hide = false;
  bool udp = false;
  std::string code;
  std::string lastCountry;
  std::string dns;
  bool dnsEnabled = false;
  bool encryptDnsQueries = false;
  bool hideUseVpn = false;
  bool blockIpv6Leak = false;
};

// Parses the old settings document: the root element may have any name, its child elements
// are matched to the fields by exact name, and boolean elements accept true, false, 1 and 0
// (surrounding white space ignored). The error's message is a readable text.
errortypes::Result<OldSettings> ParseOldSettings(const std::string& document);

// The new client's default settings, members in the order the client writes them.
nlohmann::ordered_json CreateNewSettings();

// Converts "settings.xml" under ProgramData into "vpnombrix.json" under appData and deletes the
// old file. Every failure is logged and ends the migration quietly.
void OldVersionMigration(Logger& log);

}  // namespace vpnombrix::installer
