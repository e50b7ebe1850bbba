// The output of taskkill and tasklist, which the service decodes from the DOS Cyrillic code
// page 866 before logging it (profile::DecodeCP866, profile::decodeRu).
//
// Properties:
// - the decoded text is valid UTF-8 with exactly one character per byte, ASCII bytes unchanged;
// - decoding is one to one: the characters, encoded back to code page 866 through the table of
//   the decoded single bytes, give the original bytes (decoding then encoding gives the same
//   value).

#include <map>
#include <string>

#include "common.hpp"
#include "profile/openvpn.hpp"

namespace vpnombrix::fuzz {
namespace {

// Decodes one UTF-8 character at i; -1 when the text is not valid UTF-8 there.
long nextCodePoint(const std::string& text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (length == 0 || i + length > text.size()) return -1;
  long cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<std::size_t>(length);
  return cp;
}

// Code page 866 as the decoder gives each byte alone: character to byte. Two bytes of one
// character would make decoding lose the difference.
const std::map<long, int>& encodingTable() {
  static const std::map<long, int> table = [] {
    std::map<long, int> t;
    for (int b = 0; b < 256; ++b) {
      const std::string decoded = profile::DecodeCP866(std::string(1, static_cast<char>(b)));
      std::size_t i = 0;
      const long cp = nextCodePoint(decoded, i);
      FUZZ_CHECK(cp >= 0 && i == decoded.size(), "byte " + std::to_string(b) + " decodes badly");
      FUZZ_CHECK(t.emplace(cp, b).second, "two bytes decode to the same character");
    }
    return t;
  }();
  return table;
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  fuzz::QuietLogger();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto& table = fuzz::encodingTable();
  const std::string decoded = profile::DecodeCP866(bytes);
  std::size_t at = 0;
  std::string back;
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const long cp = fuzz::nextCodePoint(decoded, at);
    FUZZ_CHECK(cp >= 0, "not UTF-8 after " + std::to_string(n) + " characters: " +
                            fuzz::Shown(decoded));
    const auto byte = static_cast<unsigned char>(bytes[n]);
    if (byte < 0x80) FUZZ_CHECK(cp == byte, "an ASCII byte changed");
    const auto encoded = table.find(cp);
    FUZZ_CHECK(encoded != table.end(), "a character that no byte decodes to");
    back += static_cast<char>(encoded->second);
  }
  FUZZ_CHECK(at == decoded.size(), "more characters than bytes: " + fuzz::Shown(decoded));
  FUZZ_CHECK(back == bytes, "decoded then encoded differs: " + fuzz::Shown(bytes));
  profile::decodeRu(bytes);
  return 0;
}
