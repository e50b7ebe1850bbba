/*
 * Turns PowerShell's printed output into network records and writes network categories back to the
 * registry. A query goes through Command, which runs PowerShell and splits what it printed with
 * OutputLines, and a parser then fills records from the "Name : value" lines. Stored profiles take
 * one run to list their GUIDs and one more per GUID; toJson and profilesFromJson carry them to and
 * from the backup text. Output comes back after a failed run too, so the parsers pick their lines
 * by property name or marker and pass over the rest.
 */
#include "killswitch/network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "killswitch/text.hpp"
#include "logger/logger.hpp"
#include "command/command.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "utils/text.hpp"

namespace vpnombrix::killswitch {
namespace {

// The registry key of the stored network profiles, as PowerShell's registry provider names it.
constexpr std::string_view kProfilesKey =
    "Registry::HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\"
    "NetworkList\\Profiles";

// Texts whose commands need the 64-bit view of PowerShell and the registry.
constexpr std::string_view kRelayMarkers[] = {"Get-NetCon", "Registry", "Activator"};

// Changes ASCII letters alone, whatever the locale; the bytes of a UTF-8 sequence pass through
// unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string trimmed(std::string_view text) {
  return std::string(utils::TrimSpace(text));
}

// A "Name : value" line split at its first colon: the name trimmed and lowered, the value
// (which may hold further colons) trimmed. Nothing when the line has no colon.
std::optional<std::pair<std::string, std::string>> propertyLine(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{lowered(utils::TrimSpace(line.substr(0, colon))),
                   trimmed(line.substr(colon + 1))};
}

}  // namespace

// Trimming comes first, so outer blank lines vanish while inner ones stay: "a\r\n\r\nb\r\n" gives
// "a", "" and "b".
std::vector<std::string> OutputLines(std::string_view output) {
  std::string text;
  for (char c : utils::TrimSpace(output)) {
    if (c != '\r') text += c;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      // The last line has no line feed after it; this push also yields the single empty line for
      // empty output.
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<std::int32_t> ParseInt32(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is taken off by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12a"; a number beyond 32 bits, such as
  // 2147483648, sets ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Arguments are joined without quoting, so one that holds a space looks like two in the result.
std::string FormatArgs(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

// Windows defines this variable on 64-bit systems, so the answer tells the system's width, not
// that of this process.
std::string GetWinArch() {
  return platform::GetEnvOr("PROGRAMFILES(X86)").empty() ? "32" : "64";
}

// Starts "PowerShell" either way. With relay set, that first PowerShell gets a command line that
// starts the 64-bit one and passes the command on to it; without relay it runs the command itself.
std::vector<std::string> Command(const std::string& command) {
  bool relay = false;
  if (GetWinArch() == "64") {
    // The match is case-sensitive and looks anywhere in the text. A path under kProfilesKey
    // matches through "Registry", while a Get-WmiObject script normally matches nothing and runs
    // directly.
    relay = std::ranges::any_of(kRelayMarkers, [&](std::string_view marker) {
      return command.find(marker) != std::string::npos;
    });
  }
  std::string psCommand = "PowerShell";
  std::vector<std::string> args;
  if (relay) {
    // "sysnative" is a name that Windows resolves for 32-bit processes only; it leads past the
    // redirection of System32 to the 32-bit programs.
    psCommand = PathText(platform::Utf8Path(platform::GetEnvOr("systemroot")) / "sysnative" /
                         "WindowsPowerShell" / "v1.0" / "powershell.exe");
    // The first PowerShell evaluates this text before the second sees its arguments. That is why
    // the registry commands begin with "-Command" and why text put into them is escaped for two
    // levels of quoting.
    args = {"-Command", psCommand + " " + command};
    std::vector<std::string> logged{"PowerShell"};
    logged.insert(logged.end(), args.begin(), args.end());
    logger::Info("Command: " + FormatArgs(logged));
  } else {
    args = {command};
  }
  platform::RunResult run = command::Command("PowerShell", args).CombinedOutput();
  if (!run.Succeeded()) {
    logger::Error("PowerShell command error", {{"error", errortypes::PlainCause(run.FailureText())},
                                               {"psc", psCommand},
                                               {"command", command},
                                               {"output", run.output}});
  } else {
    logger::Debug("PowerShell command result",
                  {{"psc", psCommand}, {"command", command}, {"output", run.output}});
  }
  return OutputLines(run.output);
}

// Each run replaces Data as a whole, so rows of an earlier run do not linger.
WMIQuery::Rows WMIQuery::execute() {
  if (Columns.empty()) return Data;
  std::string property;
  for (std::size_t i = 0; i < Columns.size(); ++i) {
    // The separator closes one quoted name and opens the next: columns A and B give $property =
    // "A", "B", a PowerShell array. Names are inserted as they stand, so they must need no
    // escaping.
    if (i > 0) property += "\", \"";
    property += Columns[i];
  }
  // The first statement lifts PowerShell's limit on how many elements of a collection value it
  // prints, which would otherwise cut long lists short.
  const std::string script = "$FormatEnumerationLimit=-1\r\n$property = \"" + property +
                             "\"\r\nGet-WmiObject -class " + Table + " -Property $property";
  Data = getWMITable(script);
  // The listing also carries WMI's own properties, such as __GENUS, which were not asked for. A
  // row stays in the table even if nothing is left in it.
  for (auto& [number, row] : Data) {
    std::erase_if(row, [&](const auto& entry) { return !InSlice(entry.first, Columns); });
  }
  return Data;
}

WMIQuery::Rows WMIQuery::getWMITable(const std::string& query) const {
  return parseWMITable(Command(query));
}

// WMI prints __GENUS at the head of an object, so that line opens a new row. Text before the first
// such line is ignored, and property names keep their letter case.
WMIQuery::Rows parseWMITable(const std::vector<std::string>& lines) {
  WMIQuery::Rows rows;
  for (const auto& line : lines) {
    if (line.find("__GENUS") != std::string::npos) {
      // Numbering by the current size gives 0, 1, 2 and so on, so the highest key, reached through
      // rbegin below, is the row being filled.
      const int number = static_cast<int>(rows.size());
      rows[number] = {};
      continue;
    }
    if (rows.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The split is at the first colon, so a value may contain colons. A property that appears
    // twice in one row keeps its last value.
    rows.rbegin()->second[trimmed(std::string_view(line).substr(0, colon))] =
        trimmed(std::string_view(line).substr(colon + 1));
  }
  return rows;
}

// Rows become records in the order of their numbers. Column names are looked up with exact letter
// case, and a missing column reads as empty text.
std::vector<NetworkInterface> interfacesFromTable(const WMIQuery::Rows& table) {
  auto property = [](const WMIQuery::Row& row, const std::string& name) {
    auto it = row.find(name);
    return it == row.end() ? std::string{} : it->second;
  };
  std::vector<NetworkInterface> interfaces;
  for (const auto& [number, row] : table) {
    const std::string raw = property(row, "InterfaceIndex");
    // Zero stands for a missing or malformed index as well as a real 0; in each case the row is
    // logged and dropped, since the adapter could not be addressed by it.
    const std::int32_t index = ParseInt32(utils::TrimSpace(raw)).value_or(0);
    if (index == 0) {
      logger::Error("Can't parse interface index", {{"raw ni index", raw}});
      continue;
    }
    NetworkInterface ni;
    ni.InterfaceIndex = index;
    ni.Name = property(row, "Name");
    ni.Alias = property(row, "NetConnectionID");
    // Adapters without a connection state have no value here; they get 0 and stay in the list.
    ni.ConnectionStatus =
        ParseInt32(utils::TrimSpace(property(row, "NetConnectionStatus"))).value_or(0);
    logger::Debug("Found net connection: " + Describe(ni));
    interfaces.push_back(std::move(ni));
  }
  return interfaces;
}

// A "Name" line starts a new record, and the properties after it belong to that record until the
// next "Name" line, so this relies on Name being printed first.
std::vector<NetConnectionProfile> parseNetConnectionProfiles(
    const std::vector<std::string>& lines) {
  std::vector<NetConnectionProfile> profiles;
  NetConnectionProfile current;
  auto flush = [&] {
    if (current.Name.empty()) return;
    logger::Debug("Found net profile: " + Describe(current));
    profiles.push_back(std::move(current));
    // A moved-from record has unspecified texts, so it is reset before the next profile is read
    // into it.
    current = {};
  };
  for (const auto& line : lines) {
    auto property = propertyLine(line);
    if (!property) continue;
    const auto& [name, value] = *property;
    if (name == "name") {
      flush();
      current.Name = value;
    } else if (name == "interfacealias") {
      current.InterfaceAlias = value;
    } else if (name == "networkcategory") {
      current.NetworkCategory = value;
    } else if (name == "interfaceindex") {
      // Unlike in interfacesFromTable, an unreadable index does not drop the record: it is kept
      // with index 0.
      current.InterfaceIndex = ParseInt32(value).value_or(0);
      if (current.InterfaceIndex == 0) {
        logger::Error("Can't parse interface index", {{"raw ncp index", value}});
      }
    }
  }
  // No further "Name" line follows the last profile, so it is stored here.
  flush();
  return profiles;
}

ParsedStoredProfile parseStoredProfile(const std::string& guid,
                                       const std::vector<std::string>& lines) {
  ParsedStoredProfile parsed;
  parsed.profile.GUID = guid;
  for (const auto& line : lines) {
    auto property = propertyLine(line);
    if (!property) continue;
    const auto& [name, value] = *property;
    // Names must match in full, so a line of PowerShell's error text such as "CategoryInfo : ..."
    // is not taken for the category.
    if (name == "category") {
      if (auto category = ParseInt32(value)) {
        parsed.profile.Category = *category;
      } else {
        logger::Error(fmt::format("Wrong category for GUID {} - `{}`", guid, value));
        parsed.profile.Category = kCategoryUnread;
      }
    } else if (name == "description") {
      parsed.profile.Description = value;
    } else if (name == "profilename") {
      parsed.profile.ProfileName = value;
    }
  }
  // Category 0 is a real value (Public), so it is the marker -999 that tells "not read": a listing
  // with just "Category : 0" is kept, one with no known property is not.
  parsed.kept = parsed.profile.Category != kCategoryUnread || !parsed.profile.ProfileName.empty() ||
                !parsed.profile.Description.empty();
  return parsed;
}

std::vector<NetworkConnectionProfile> getNetworkConnectionProfiles() {
  std::vector<std::string> guids;
  for (const auto& line :
       Command("-Command \"Get-ChildItem -Path '" + std::string(kProfilesKey) + "' -Name\"")) {
    std::string guid = trimmed(line);
    // Lets through the braced key names and drops the empty line of an empty listing and any error
    // text.
    if (guid.size() >= 2 && guid.front() == '{' && guid.back() == '}') {
      guids.push_back(std::move(guid));
    }
  }
  std::vector<NetworkConnectionProfile> profiles;
  for (const auto& guid : guids) {
    auto parsed = parseStoredProfile(
        guid, Command("-Command \"Get-ItemProperty -Path '" + std::string(kProfilesKey) + "\\" +
                      QuoteForPowerShell(guid) + "' -Name ProfileName,Description,Category\""));
    if (parsed.kept) profiles.push_back(std::move(parsed.profile));
  }
  return profiles;
}

// The path contains "Registry", so on 64-bit Windows the write is relayed to the same registry
// view that getNetworkConnectionProfiles reads.
errortypes::Result<void> setNetworkConnectionProfileCategory(const std::string& guid,
                                                             int category) {
  Command("-Command \"Set-ItemProperty -Path '" + std::string(kProfilesKey) + "\\" +
          QuoteForPowerShell(guid) + "' -Name 'Category' -Type Dword -Value " +
          std::to_string(category) + "\"");
  return {};
}

// Only ASCII letters are folded, so accented letters must match exactly.
bool InSlice(std::string_view s, const std::vector<std::string>& a) {
  const std::string wanted = lowered(s);
  return std::ranges::any_of(a, [&](const std::string& e) { return lowered(e) == wanted; });
}

// Case-sensitive, unlike InSlice; an empty needle is found in any text.
bool InString(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string toJson(const std::vector<NetworkConnectionProfile>& profiles) {
  // ordered_json keeps the keys as inserted, where plain json would sort them. Starting from
  // array() makes an empty list come out as "[]" rather than "null".
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : profiles) {
    list.push_back({{"GUID", p.GUID},
                    {"Category", p.Category},
                    {"Description", p.Description},
                    {"ProfileName", p.ProfileName}});
  }
  try {
    // PowerShell writes to a pipe in the console's code page, so a profile name need not be
    // UTF-8; such bytes become U+FFFD rather than costing the whole backup its GUIDs and
    // categories, which are all that the restore uses.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// One bad entry fails the whole text, so a caller never gets part of a list. Unknown keys are
// ignored, and absent ones leave the field's default.
errortypes::Result<std::vector<NetworkConnectionProfile>> profilesFromJson(std::string_view text) {
  auto fail = [](const std::string& why) {
    return errortypes::Fail(errortypes::PlainCause("network profiles: " + why));
  };
  // With exceptions turned off, a syntax error comes back as a discarded value, which is tested
  // next.
  const auto list = nlohmann::json::parse(text, nullptr, false);
  if (list.is_discarded()) return fail("not JSON");
  if (!list.is_array()) return fail("not a list");
  std::vector<NetworkConnectionProfile> profiles;
  for (const auto& item : list) {
    if (!item.is_object()) return fail("an entry is not an object");
    NetworkConnectionProfile p;
    for (const auto& [key, value] : item.items()) {
      // A null counts as absent: a null category stays kCategoryUnread.
      if (value.is_null()) continue;
      const std::string name = lowered(key);
      if (name == "category") {
        // A number written as 2.0 is floating point and is refused, as is 2147483648, one above
        // the range.
        if (!value.is_number_integer() || value.get<std::int64_t>() < INT32_MIN ||
            value.get<std::int64_t>() > INT32_MAX) {
          return fail("a category is not a 32-bit integer");
        }
        p.Category = static_cast<std::int32_t>(value.get<std::int64_t>());
      } else if (name == "guid" || name == "description" || name == "profilename") {
        if (!value.is_string()) return fail("\"" + key + "\" is not a text");
        (name == "guid"          ? p.GUID
         : name == "description" ? p.Description
                                 : p.ProfileName) = value.get<std::string>();
      }
    }
    profiles.push_back(std::move(p));
  }
  return profiles;
}

// Doubling serves the inner single-quoted string, the backtick the outer double-quoted one: it's
// $5 becomes it''s `$5.
std::string QuoteForPowerShell(std::string_view text) {
  // PowerShell reads the typographic quotes U+2018..U+201B as single quotes and U+201C..U+201E
  // as double quotes; all are three bytes E2 80 xx in UTF-8. Any other byte is copied alone:
  // a broken sequence (E2 80 followed by no continuation byte) is one replacement character
  // for Windows' decoder, which then reads the byte after it afresh, so that byte may begin
  // a quote of its own.
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Holds the last byte of an E2 80 xx sequence, or 0, which lies in neither quote range. The
    // length test comes first so that a sequence cut off at the end is not read past the text.
    const auto third = i + 2 < text.size() && static_cast<unsigned char>(c) == 0xE2 &&
                               static_cast<unsigned char>(text[i + 1]) == 0x80
                           ? static_cast<unsigned char>(text[i + 2])
                           : 0;
    if (c == '\'') {
      out += "''";
    } else if (c == '`' || c == '$' || c == '"') {
      out += '`';
      out += c;
    } else if (third >= 0x98 && third <= 0x9B) {
      out += text.substr(i, 3);
      out += text.substr(i, 3);
      // Skips the two remaining bytes of the quote; the loop's own step passes the first.
      i += 2;
    } else if (third >= 0x9C && third <= 0x9E) {
      out += '`';
      out += text.substr(i, 3);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool IsBracedGuid(std::string_view text) {
  // 38 is 32 digits, 4 hyphens and 2 braces.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char c = text[i];
    // With the brace at 0, the groups of 8, 4, 4 and 4 digits put hyphens at 9, 14, 19 and 24; the
    // last 12 digits fill 25 to 36.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string Describe(const NetworkInterface& ni) {
  return fmt::format("{{InterfaceIndex:{} Name:{} Alias:{} ConnectionStatus:{}}}",
                     ni.InterfaceIndex, ni.Name, ni.Alias, ni.ConnectionStatus);
}

// Doubled braces in the format print as single ones, and IsVPN prints as true or false.
std::string Describe(const NetConnectionProfile& ncp) {
  return fmt::format("{{InterfaceIndex:{} InterfaceAlias:{} NetworkCategory:{} Name:{} IsVPN:{}}}",
                     ncp.InterfaceIndex, ncp.InterfaceAlias, ncp.NetworkCategory, ncp.Name,
                     ncp.IsVPN);
}

}  // namespace vpnombrix::killswitch
