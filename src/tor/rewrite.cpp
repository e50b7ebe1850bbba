#include "tor/rewrite.hpp"

#include <unordered_set>

namespace vpnombrix::tor {
namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the character at text[i] as the dot matches it: a valid UTF-8 sequence as a whole,
// any other byte alone; 0 for a line feed, which the dot does not match.
std::size_t dotLength(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c == '\n') return 0;
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
  if (c >= 0xF5) n = 1;
  if (n == 1 || i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::vector<std::string> FindOnions(std::string_view text) {
  static constexpr std::string_view kSuffix = "onion";
  std::vector<std::string> matches;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    std::size_t start = pos;
    while (start < n && !isAlnum(text[start])) ++start;
    if (start >= n) break;
    std::size_t end = start;
    while (end < n && isAlnum(text[end])) ++end;
    // The letters take as many characters as they can (greedy), giving back one at a time
    // until the dot and "onion" follow; every later start inside the run has fewer choices,
    // so a run without a match is skipped as a whole.
    bool found = false;
    for (std::size_t k = end; k > start; --k) {
      if (k >= n) continue;
      std::size_t dot = dotLength(text, k);
      if (dot == 0) continue;
      if (text.substr(k + dot, kSuffix.size()) == kSuffix) {
        std::size_t stop = k + dot + kSuffix.size();
        matches.emplace_back(text.substr(start, stop - start));
        pos = stop;
        found = true;
        break;
      }
    }
    if (!found) pos = end;
  }
  return matches;
}

std::vector<std::string> removeDuplicates(const std::vector<std::string>& items) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace vpnombrix::tor
