// The installer helper's settings migration: an older client's XML settings file
// (installer::ParseOldSettings) turned into the new client's JSON settings as
// OldVersionMigration does (CreateNewSettings with the old account code).
//
// Properties:
// - a document that parses gives the new settings, whose JSON is written unless the account
//   code is not UTF-8 (then the migration stops), and reads back with the same code;
// - the settings read are those of the document: written again as XML (texts escaped), the
//   document parses to the same settings (decoding then encoding gives the same value).

#include <string>

#include "common.hpp"
#include "installer/migration.hpp"

namespace vpnombrix::fuzz {
namespace {

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3
                               : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t cp = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // White space as references: a text of white space alone is no text to pugixml.
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      case ' ': out += "&#32;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string asXml(const installer::OldSettings& s) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string xml = "<Settings>";
  xml += std::string("<Autorun>") + flag(s.autorun) + "</Autorun>";
  xml += std::string("<Autoconnect>") + flag(s.autoconnect) + "</Autoconnect>";
  xml += std::string("<Hide>") + flag(s.hide) + "</Hide>";
  xml += std::string("<UDP>") + flag(s.udp) + "</UDP>";
  xml += std::string("<DNSEnabled>") + flag(s.dnsEnabled) + "</DNSEnabled>";
  xml += std::string("<EncryptDnsQueries>") + flag(s.encryptDnsQueries) + "</EncryptDnsQueries>";
  xml += std::string("<HideUseVpn>") + flag(s.hideUseVpn) + "</HideUseVpn>";
  xml += std::string("<BlockIpv6Leak>") + flag(s.blockIpv6Leak) + "</BlockIpv6Leak>";
  xml += "<Code>" + escaped(s.code) + "</Code>";
  xml += "<LastCountry>" + escaped(s.lastCountry) + "</LastCountry>";
  xml += "<DNS>" + escaped(s.dns) + "</DNS>";
  return xml + "</Settings>";
}

bool same(const installer::OldSettings& a, const installer::OldSettings& b) {
  return a.autorun == b.autorun && a.autoconnect == b.autoconnect && a.hide == b.hide &&
         a.udp == b.udp && a.code == b.code && a.lastCountry == b.lastCountry && a.dns == b.dns &&
         a.dnsEnabled == b.dnsEnabled && a.encryptDnsQueries == b.encryptDnsQueries &&
         a.hideUseVpn == b.hideUseVpn && a.blockIpv6Leak == b.blockIpv6Leak;
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using fuzz::Shown;
  const std::string document(reinterpret_cast<const char*>(data), size);
  auto old = installer::ParseOldSettings(document);
  if (!old) {
    FUZZ_CHECK(!errortypes::MessageOf(*old.error()).empty(), "a refusal without a reason");
    return 0;
  }

  auto settings = installer::CreateNewSettings();
  if (!old->code.empty()) settings["code"] = old->code;
  std::string encoded;
  bool written = true;
  try {
    encoded = settings.dump();
  } catch (const nlohmann::json::exception&) {
    written = false;
  }
  FUZZ_CHECK(written == fuzz::validUtf8(old->code),
             "the new settings were " + std::string(written ? "" : "not ") +
                 "written for the code \"" + Shown(old->code) + "\"");
  if (written) {
    FUZZ_CHECK(nlohmann::json::parse(encoded).value("code", "") == old->code,
               "the new settings read back with another code: " + Shown(encoded));
  }

  // NUL bytes end pugixml's texts; such a document cannot be written back whole.
  if (old->code.find('\0') != std::string::npos || old->dns.find('\0') != std::string::npos ||
      old->lastCountry.find('\0') != std::string::npos) {
    return 0;
  }
  const std::string xml = fuzz::asXml(*old);
  auto again = installer::ParseOldSettings(xml);
  FUZZ_CHECK(again && fuzz::same(*again, *old),
             "the settings written as \"" + Shown(xml) + "\" read back otherwise");
  return 0;
}
