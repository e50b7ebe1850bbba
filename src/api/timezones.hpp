#pragma once
// The time-zone table of the "/timezone" routes: IANA time-zone names (keys) and the Windows
// time-zone names that the Unicode CLDR windowsZones data assigns to them. The pairs are
// generated into timezones_data.cpp by scripts/generate-timezones, so building needs no CLDR
// data.
//
// A Timezones value is built once when the routes are registered and then only read, by any
// number of request tasks at once.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vpnombrix::api {

struct TimezonePair {
  std::string_view iana;
  std::string_view windows;
};

// The generated pairs: every key of the table once, in the client's listing (by area).
std::span<const TimezonePair> TimezoneTable();
// The generated choice for a Windows name given in place of an IANA name: one pair per Windows
// name of the table, naming the key that stands for it. Several keys share most Windows names;
// the one chosen is the zone of CLDR's territory "001" entry for that Windows name (its
// "golden zone"), so the same Windows name always becomes the same key.
std::span<const TimezonePair> TimezoneChosenKeys();

class Timezones {
 public:
  Timezones();

  // The Windows name of a key, or nothing when iana is not a key (exact, case-sensitive).
  std::optional<std::string_view> WindowsName(std::string_view iana) const;
  // normalizedTimezone: tz itself when it is a key; otherwise the key chosen for the Windows
  // name that tz equals exactly; nothing when tz is neither. Only keys of the table come out.
  std::optional<std::string_view> Normalized(std::string_view tz) const;

  std::size_t Size() const { return windowsOf_.size(); }
  const std::map<std::string_view, std::string_view, std::less<>>& Entries() const {
    return windowsOf_;
  }

 private:
  std::map<std::string_view, std::string_view, std::less<>> windowsOf_;
  std::map<std::string_view, std::string_view, std::less<>> keyOf_;
};

}  // namespace vpnombrix::api
