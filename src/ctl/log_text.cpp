/*
 * Cuts log text into lines, recognises the lines that begin an entry, and blanks out secrets.
 * LastLines walks backwards from the end of the text, while LastEntry walks forwards, hands each
 * line to ParseEntryLine and keeps the latest match. Redact makes two passes: the given secrets
 * are replaced literally, then redactQueryValues scans the result for URL parameters. The
 * functions share no state and return strings of their own, so the caller's text need not outlive
 * a result.
 */
#include "ctl/log_text.hpp"

#include <algorithm>
#include <cctype>

namespace vpnombrix::ctl {
namespace {

constexpr std::size_t kShortestSecret = 4;

bool isNameChar(char c) {
  // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// Where a query value ends: the next parameter, or anything that cannot be part of a URL as a
// log line or a JSON text shows it.
bool endsValue(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '|' || c == '<' || c == '>' ||
         c == '\\' || std::isspace(static_cast<unsigned char>(c));
}

// An empty what must not get here: find would match at every position and the text would grow
// without end. Redact's length limit keeps empty secrets out. The search resumes behind the
// inserted text, so the replacement is not searched itself.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (auto pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

// Blanks out the value of every "name=value" after a "?" (and the "&"-joined ones after it).
std::string redactQueryValues(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // True while the scan is behind a blanked parameter; only then does "&" introduce another one,
  // so an ampersand in ordinary text is just copied.
  bool inQuery = false;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '?' || (inQuery && c == '&')) {
      // A parameter name, then "=": its value goes.
      std::size_t nameEnd = i + 1;
      while (nameEnd < text.size() && isNameChar(text[nameEnd])) ++nameEnd;
      if (nameEnd > i + 1 && nameEnd < text.size() && text[nameEnd] == '=') {
        // The name and "=" stay readable: "?code=ab1&n=7 ok" becomes "?code=<removed>&n=<removed>
        // ok".
        out.append(text.substr(i, nameEnd + 1 - i));
        std::size_t valueEnd = nameEnd + 1;
        while (valueEnd < text.size() && !endsValue(text[valueEnd])) ++valueEnd;
        if (valueEnd > nameEnd + 1) out.append(kRemoved);
        i = valueEnd;
        inQuery = true;
        continue;
      }
      inQuery = false;
    } else if (endsValue(c)) {
      inQuery = false;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace

std::vector<std::string> LastLines(std::string_view text, std::size_t count) {
  std::vector<std::string> lines;
  if (count == 0 || text.empty()) return lines;
  std::size_t end = text.size();
  // Only one final line feed is dropped, so "a\n\n" still gives "a" and an empty line.
  if (text.back() == '\n') --end;
  while (lines.size() < count) {
    // With end at 0 the text began with a line feed and its empty first line is still due; end - 1
    // would wrap around there.
    const auto start = text.rfind('\n', end == 0 ? std::string_view::npos : end - 1);
    const std::size_t from = (start == std::string_view::npos || end == 0) ? 0 : start + 1;
    std::string_view line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (from == 0) break;
    end = from - 1;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::optional<LoggedEntry> ParseEntryLine(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const auto arrow = line.find(" > ", close);
  if (arrow == std::string_view::npos) return std::nullopt;
  // Between the time and the arrow only a level tag may stand.
  std::string_view between = line.substr(close + 1, arrow - close - 1);
  if (!between.empty() && between != "[ERRO]" && between != "[WARN]" && between != "[INFO]" &&
      between != "[FATL]" && between != "[PANC]") {
    return std::nullopt;
  }
  // "[10:00][INFO] > up" gives the time "10:00" and the message "up"; the 3 skips " > ".
  return LoggedEntry{std::string(line.substr(1, close - 1)), std::string(line.substr(arrow + 3))};
}

std::optional<LoggedEntry> LastEntry(std::string_view text,
                                     const std::vector<std::string_view>& prefixes) {
  std::optional<LoggedEntry> found;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = ParseEntryLine(line)) {
      for (auto prefix : prefixes) {
        if (std::string_view(entry->message).starts_with(prefix)) {
          // A later match overwrites an earlier one. The break is needed as well, since entry has
          // been moved from.
          found = std::move(*entry);
          break;
        }
      }
    }
    start = end + 1;
  }
  return found;
}

std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  // Longer secrets first, so that one that holds another is removed whole.
  std::vector<std::string> ordered;
  for (const auto& secret : secrets) {
    if (secret.size() >= kShortestSecret) ordered.push_back(secret);
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& secret : ordered) replaceAll(text, secret, kRemoved);
  return redactQueryValues(text);
}

}  // namespace vpnombrix::ctl
