/*
 * Moves the old client's XML settings into a new JSON file. The old file is read and parsed into
 * OldSettings, a non-empty code is put into a set of defaults, and the result is written before
 * the old file is deleted. A failed read, parse, encoding or write is logged and ends the
 * migration with the old file still in place.
 */
#include "installer/migration.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <pugixml.hpp>
#include <string_view>

#include "installer/environment.hpp"
#include "installer/files.hpp"

namespace vpnombrix::installer {
namespace fs = std::filesystem;

namespace {

// The character data directly inside an element, as one text.
std::string elementText(const pugi::xml_node& element) {
  // Text may be split over several nodes: "ab" followed by a CDATA section "cd" gives "abcd". Text
  // inside nested elements is not collected.
  std::string text;
  for (const auto& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// Surrounding blanks are accepted but case matters: " true " passes, while "True" and an empty
// element fail. The error quotes the text untrimmed.
errortypes::Result<bool> parseBool(const char* name, const std::string& text) {
  std::string_view value = TrimSpace(text);
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return errortypes::Fail(
      errortypes::PlainCause(fmt::format("element {}: invalid boolean \"{}\"", name, text)));
}

// Ties an element name to the member it fills, so that one loop can serve every field of the type.
struct BoolField {
  const char* name;
  bool OldSettings::*member;
};

// The array size must equal the number of rows: a spare row would have a null name, which the
// comparison in ParseOldSettings cannot take.
constexpr std::array<BoolField, 8> kBoolFields = {{
    {"Autorun", &OldSettings::autorun},
    {"Autoconnect", &OldSettings::autoconnect},
    {"Hide", &OldSettings::hide},
    {"UDP", &OldSettings::udp},
    {"DNSEnabled", &OldSettings::dnsEnabled},
    {"EncryptDnsQueries", &OldSettings::encryptDnsQueries},
    {"HideUseVpn", &OldSettings::hideUseVpn},
    {"BlockIpv6Leak", &OldSettings::blockIpv6Leak},
}};

struct TextField {
  const char* name;
  std::string OldSettings::*member;
};

constexpr std::array<TextField, 3> kTextFields = {{
    {"Code", &OldSettings::code},
    {"LastCountry", &OldSettings::lastCountry},
    {"DNS", &OldSettings::dns},
}};

}  // namespace

errortypes::Result<OldSettings> ParseOldSettings(const std::string& document) {
  pugi::xml_document xml;
  // load_buffer parses a copy, so the document's text stays unchanged.
  pugi::xml_parse_result parsed = xml.load_buffer(document.data(), document.size());
  if (!parsed) {
    return errortypes::Fail(errortypes::PlainCause(
        fmt::format("{} at offset {}", parsed.description(), parsed.offset)));
  }
  OldSettings settings;
  // Only direct children of the root are looked at, whatever the root is called. Unknown elements
  // are skipped, absent ones leave the member as OldSettings initialises it, and of repeated ones
  // the last wins.
  for (const auto& element : xml.document_element().children()) {
    if (element.type() != pugi::node_element) continue;
    std::string_view name = element.name();
    for (const auto& field : kBoolFields) {
      if (name != field.name) continue;
      auto value = parseBool(field.name, elementText(element));
      // One invalid boolean fails the whole parse, and with it the migration.
      if (!value) return errortypes::Fail(value.error());
      settings.*field.member = *value;
    }
    for (const auto& field : kTextFields) {
      // Text is stored untrimmed, unlike the booleans, so blanks around a code are kept.
      if (name == field.name) settings.*field.member = elementText(element);
    }
  }
  return settings;
}

// The ordered JSON type keeps the keys in the order written here when the settings are dumped.
nlohmann::ordered_json CreateNewSettings() {
  using Json = nlohmann::ordered_json;
  Json promo = {{"id", ""}, {"times", 0}};
  // A braced list whose elements are all pairs starting with a string becomes an object; one entry
  // of another shape would turn the whole list into an array.
  return Json{
      {"autoLoad", true},
      {"autoConnect", false},
      {"autoHide", false},
      {"customDns", "no"},
      {"dns", ""},
      {"hideVpnUsage", ""},
      {"blockIpv6Leak", false},
      {"protocol", "auto"},
      {"killSwitch", false},
      {"code", ""},
      {"exported", true},
      {"storage",
       {{"version", 0},
        {"countries", nullptr},
        {"configs", nullptr},
        {"configsLastUpdate", nullptr}}},
      {"stats", {{"starts", 0}, {"connects", 0}, {"days", 0}}},
      {"defaultCountry", ""},
      {"defaultCity", ""},
      {"defaultIp", ""},
      {"defaultNumber", ""},
      {"allowSameCountry", true},
      {"lastIP", nullptr},
      {"lastCountry", nullptr},
      {"promos", {{"main", promo}, {"block", promo}}},
      {"promosShown", nullptr},
      {"timezones", nullptr},
      {"updateTimezone", false},
      {"defaultTimezone", ""},
  };
}

void OldVersionMigration(Logger& log) {
  fs::path settingsFilePath = OldSettingsPath();
  std::error_code error;
  fs::file_status status = fs::status(settingsFilePath, error);
  // A missing file can come back as a plain status without an error; giving it one lets both cases
  // leave through the same exit below.
  if (!error && !fs::exists(status))
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) {
    log.Print({"Settings file existence in ", settingsFilePath, ":", error});
    return;
  }

  auto document = ReadWholeFile(settingsFilePath);
  if (!document) {
    log.Print({"Settings file read error:", document.error()});
    return;
  }

  auto old = ParseOldSettings(*document);
  if (!old) {
    log.Print({"Settings file parsing error:", old.error()});
    return;
  }

  auto settings = CreateNewSettings();
  // An empty or absent code keeps the default "".
  if (!old->code.empty()) settings["code"] = old->code;

  std::string encoded;
  try {
    // A code that is not valid UTF-8 is refused rather than silently altered.
    encoded = settings.dump();
  } catch (const nlohmann::json::exception& e) {
    log.Print({"New settings file encoding error:", e.what()});
    return;
  }

  fs::path newConfigDirPath = NewConfigDirPath();
  fs::path newConfigPath = NewConfigPath();
  if (!fs::exists(newConfigDirPath, error)) {
    fs::create_directories(newConfigDirPath, error);
    // The write below reports whether the folder is usable after all.
    if (error) log.Print({"New config file dir creation error:", error});
  }

  // This truncates a settings file that already exists at the new path.
  if (auto written = WriteWholeFile(newConfigPath, encoded); !written) {
    log.Print({"New settings file write error:", written.error()});
    return;
  }

  // The old file goes only after the new one is written. If its removal fails, both files remain,
  // and another call would migrate again and overwrite the new one.
  if (auto removed = RemoveFile(settingsFilePath); !removed) {
    log.Print({"Old settings file remove error:", removed.error()});
    return;
  }
  log.Print({"Successfully created new settings file"});
  log.Print({"Removing VPN Ombrix"});
}

}  // namespace vpnombrix::installer
