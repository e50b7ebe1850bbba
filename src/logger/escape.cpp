/*
 * Makes text fit for one log line by replacing control bytes with visible escapes. Both append
 * functions copy the stretches between such bytes whole and pass the bytes themselves to
 * appendEscape; the quoted form also guards its own delimiters.
 */
#include "logger/escape.hpp"

namespace vpnombrix::logger {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The byte must be unsigned: as a negative char, a UTF-8 byte would count as below 0x20.
bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      out += "\\x";
      // High half first: 0x1b gives 1 and 11, written \x1b.
      out += kHex[c >> 4];
      out += kHex[c & 15];
  }
}

}  // namespace

void AppendEscapedControls(std::string& out, std::string_view text) {
  // Runs of ordinary bytes are copied whole: most texts have no control character at all.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isControl(c)) continue;
    out.append(text, start, i - start);
    appendEscape(out, c);
    start = i + 1;
  }
  // Copies what follows the last escape, or the whole text if there was none.
  out.append(text, start, text.size() - start);
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '"' && c != '\\' && !isControl(c)) continue;
    out.append(text, start, i - start);
    // Without the backslash, a quote inside the text would look like its end.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      appendEscape(out, c);
    }
    start = i + 1;
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace vpnombrix::logger
