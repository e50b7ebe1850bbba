// What the strict kill switch reads from PowerShell (src/killswitch/network.*): the list
// output of a WMI query (parseWMITable, interfacesFromTable), of Get-NetConnectionProfile
// (parseNetConnectionProfiles) and of a stored network profile's properties
// (parseStoredProfile); and the firewall backup of the stored profiles (toJson,
// profilesFromJson), with the quoting of their texts into PowerShell commands.
//
// Input: one byte choosing the reader, then PowerShell's output (split into lines as
// killswitch::Command does: white space around the whole removed, carriage returns dropped).
//
// Properties:
// - every record's texts come from the output: a value is a line's text after its colon,
//   trimmed (carriage returns are dropped everywhere); an interface index read is the number of
//   that line;
// - stored profiles read back from their backup are the same, and written again give the same
//   backup (decoding then encoding gives the same value);
// - a text quoted for PowerShell leaves no single quote undoubled, and no backtick, dollar or
//   double quote unescaped.

#include <string>
#include <vector>

#include "common.hpp"
#include "killswitch/network.hpp"
#include "killswitch/text.hpp"
#include "utils/text.hpp"

namespace vpnombrix::fuzz {
namespace {

// Whether value is a text of the output (which the lines have without carriage returns).
bool inOutput(const std::string& value, std::string_view output) {
  std::string text(output);
  std::erase(text, '\r');
  return value.empty() || text.find(value) != std::string::npos;
}

bool sameProfiles(const std::vector<killswitch::NetworkConnectionProfile>& a,
                  const std::vector<killswitch::NetworkConnectionProfile>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].GUID != b[i].GUID || a[i].Category != b[i].Category ||
        a[i].Description != b[i].Description || a[i].ProfileName != b[i].ProfileName) {
      return false;
    }
  }
  return true;
}

// The characters PowerShell reads as quotes: ' and U+2018..U+201B (single), " and
// U+201C..U+201E (double); 1 or 3 bytes at i, 0 for any other byte.
std::size_t quoteAt(std::string_view text, std::size_t i, bool single) {
  if (text[i] == (single ? '\'' : '"')) return 1;
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2 ||
      static_cast<unsigned char>(text[i + 1]) != 0x80) {
    return 0;
  }
  const auto third = static_cast<unsigned char>(text[i + 2]);
  return (single ? third >= 0x98 && third <= 0x9B : third >= 0x9C && third <= 0x9E) ? 3 : 0;
}

// Every single quote doubled; every backtick, dollar and double quote after a backtick; each
// byte of the text otherwise as it was. Checked by reading the quoted text back the way
// PowerShell reads a single-quoted string inside a double-quoted command, byte by byte (a byte
// that is no whole quote character is a character of its own: Windows turns a broken UTF-8
// sequence into U+FFFD and keeps the bytes after it).
void checkQuoted(std::string_view text) {
  const std::string quoted = killswitch::QuoteForPowerShell(text);
  const std::string shown = "\"" + Shown(text) + "\" quoted as \"" + Shown(quoted) + "\"";
  std::string back;
  for (std::size_t i = 0; i < quoted.size();) {
    if (const std::size_t w = quoteAt(quoted, i, true)) {
      FUZZ_CHECK(i + 2 * w <= quoted.size() && quoted.compare(i + w, w, quoted, i, w) == 0,
                 "a single quote left alone: " + shown);
      back.append(quoted, i, w);
      i += 2 * w;
    } else if (quoted[i] == '`') {
      FUZZ_CHECK(i + 1 < quoted.size(), "a backtick ends the text: " + shown);
      std::size_t escaped = quoteAt(quoted, i + 1, false);
      if (escaped == 0 && (quoted[i + 1] == '`' || quoted[i + 1] == '$')) escaped = 1;
      FUZZ_CHECK(escaped != 0, "a backtick escapes nothing: " + shown);
      back.append(quoted, i + 1, escaped);
      i += 1 + escaped;
    } else {
      FUZZ_CHECK(quoted[i] != '$' && quoteAt(quoted, i, false) == 0,
                 "an unescaped dollar or double quote: " + shown);
      back += quoted[i];
      ++i;
    }
  }
  FUZZ_CHECK(back == text, "reads back as \"" + Shown(back) + "\": " + shown);
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using fuzz::Shown;
  fuzz::QuietLogger();
  fuzz::Input input(data, size);
  const std::uint8_t choice = input.Byte();
  const std::string_view output = input.Rest();
  const auto lines = killswitch::OutputLines(output);

  switch (choice % 4) {
    case 0: {
      const auto table = killswitch::parseWMITable(lines);
      for (const auto& [number, row] : table) {
        for (const auto& [name, value] : row) {
          FUZZ_CHECK(fuzz::inOutput(name, output) && fuzz::inOutput(value, output),
                     "a WMI row holds text not in the output: " + Shown(name) + " = " +
                         Shown(value));
        }
      }
      for (const auto& ni : killswitch::interfacesFromTable(table)) {
        FUZZ_CHECK(ni.InterfaceIndex != 0, "an interface without its index");
        FUZZ_CHECK(fuzz::inOutput(ni.Name, output) && fuzz::inOutput(ni.Alias, output),
                   "an interface's names are not of the output: " + killswitch::Describe(ni));
      }
      break;
    }
    case 1:
      for (const auto& ncp : killswitch::parseNetConnectionProfiles(lines)) {
        FUZZ_CHECK(!ncp.Name.empty() && fuzz::inOutput(ncp.Name, output) &&
                       fuzz::inOutput(ncp.InterfaceAlias, output) &&
                       fuzz::inOutput(ncp.NetworkCategory, output),
                   "a connection profile is not of the output: " + killswitch::Describe(ncp));
        if (ncp.InterfaceIndex != 0) {
          FUZZ_CHECK(fuzz::inOutput(std::to_string(ncp.InterfaceIndex), output),
                     "an interface index not in the output: " + killswitch::Describe(ncp));
        }
        fuzz::checkQuoted(ncp.Name);
      }
      break;
    case 2: {
      const std::string guid = "{00000000-0000-0000-0000-000000000000}";
      const auto parsed = killswitch::parseStoredProfile(guid, lines);
      const auto& p = parsed.profile;
      FUZZ_CHECK(p.GUID == guid && fuzz::inOutput(p.Description, output) &&
                     fuzz::inOutput(p.ProfileName, output),
                 "a stored profile is not of the output");
      if (p.Category != killswitch::kCategoryUnread) {
        FUZZ_CHECK(fuzz::inOutput(std::to_string(p.Category), output),
                   "a category not in the output: " + std::to_string(p.Category));
      }
      // The backup of what was read, read back.
      const std::string backup = killswitch::toJson({p});
      auto restored = killswitch::profilesFromJson(backup);
      FUZZ_CHECK(restored && restored->size() == 1 && (*restored)[0].Category == p.Category &&
                     (*restored)[0].GUID == p.GUID,
                 "a backup does not read back: " + Shown(backup));
      fuzz::checkQuoted(p.ProfileName);
      break;
    }
    case 3: {
      // A backup file as the kill switch reads it back.
      auto profiles = killswitch::profilesFromJson(output);
      if (!profiles) break;
      const std::string backup = killswitch::toJson(*profiles);
      auto again = killswitch::profilesFromJson(backup);
      FUZZ_CHECK(again && fuzz::sameProfiles(*again, *profiles),
                 "stored profiles read back differ: " + Shown(backup));
      FUZZ_CHECK(killswitch::toJson(*again) == backup, "a backup written again differs");
      for (const auto& p : *profiles) {
        fuzz::checkQuoted(p.GUID);
        (void)killswitch::IsBracedGuid(p.GUID);
      }
      break;
    }
  }
  (void)killswitch::ParseInt32(utils::TrimSpace(output));
  return 0;
}
