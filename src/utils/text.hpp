#pragma once
// Small text helpers shared by the service and the installer helper (header-only, so that the
// installer helper uses them without linking the service's modules).

#include <cstddef>
#include <string>
#include <string_view>

namespace vpnombrix::utils {

// The text without white space (blank, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
constexpr std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// How much of a text from outside (a server's answer, a request body, a link it handed out) a
// log line shows: enough to see what went wrong, never enough to flood the log or to hold a
// huge answer several times over while the line is written.
inline constexpr std::size_t kMaxLoggedOutsideText = 64u << 10;

// Text from outside as a log line shows it: whole when it fits within `limit` bytes, otherwise
// its first `limit` bytes (shortened to end before a character that would be cut in two) and a
// note of how many bytes were left out.
inline std::string OutsideExcerpt(std::string_view text,
                                  std::size_t limit = kMaxLoggedOutsideText) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the start of the character at the cut (UTF-8 continuation bytes are 10xxxxxx).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
    --cut;
  std::string out(text.substr(0, cut));
  out += " [" + std::to_string(text.size() - cut) + " more bytes left out]";
  return out;
}

// How deeply a JSON document from outside may nest its lists and objects. The parser itself
// does not recurse, but whatever walks, copies or prints a document does, one stack frame
// (or more) per level; real documents here stay within a handful of levels.
inline constexpr std::size_t kMaxJsonNesting = 64;

// Whether the lists and objects of JSON text nest no deeper than `limit`. Brackets inside
// strings do not count. Meant as a check before parsing: for text that is not JSON the answer
// may be anything, and the parse rejects it anyway.
constexpr bool JsonNestingWithin(std::string_view text, std::size_t limit = kMaxJsonNesting) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace vpnombrix::utils
