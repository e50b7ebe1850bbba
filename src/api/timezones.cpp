#include "api/timezones.hpp"

#include <stdexcept>

namespace vpnombrix::api {

Timezones::Timezones() {
  for (const auto& pair : TimezoneTable()) windowsOf_.emplace(pair.iana, pair.windows);
  for (const auto& pair : TimezoneChosenKeys()) {
    // The generator only chooses keys of the table with that very Windows name; anything else
    // would send a name that is not a key to the time-zone tool.
    if (WindowsName(pair.iana) != pair.windows) {
      throw std::logic_error("time-zone table: chosen key " + std::string(pair.iana) +
                             " does not map to " + std::string(pair.windows));
    }
    keyOf_.emplace(pair.windows, pair.iana);
  }
}

std::optional<std::string_view> Timezones::WindowsName(std::string_view iana) const {
  auto it = windowsOf_.find(iana);
  if (it == windowsOf_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> Timezones::Normalized(std::string_view tz) const {
  if (windowsOf_.contains(tz)) return windowsOf_.find(tz)->first;
  auto it = keyOf_.find(tz);
  if (it == keyOf_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vpnombrix::api
