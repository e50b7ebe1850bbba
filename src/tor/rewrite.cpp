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

// Calls fn with every match of the pattern, left to right.
template <typename Fn>
void forEachOnion(std::string_view text, Fn&& fn) {
  static constexpr std::string_view kSuffix = "onion";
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
        fn(text.substr(start, stop - start));
        pos = stop;
        found = true;
        break;
      }
    }
    if (!found) pos = end;
  }
}

// A list as FormatList writes it, cut after limit bytes.
class BoundedList {
 public:
  explicit BoundedList(std::size_t limit) : limit_(limit) {}
  // Adds the name when it fits; false (counted as left out) when not.
  bool Add(std::string_view name) {
    if (leftOut_ == 0 && text_.size() + 1 + name.size() + 1 <= limit_) {
      if (text_.size() > 1) text_ += ' ';
      text_ += name;
      return true;
    }
    ++leftOut_;
    return false;
  }
  std::string Text() const {
    std::string out = text_ + "]";
    if (leftOut_ > 0) out += " (" + std::to_string(leftOut_) + " more left out)";
    return out;
  }

 private:
  std::size_t limit_;
  std::string text_ = "[";
  std::size_t leftOut_ = 0;
};

}  // namespace

std::vector<std::string> FindOnions(std::string_view text) {
  std::vector<std::string> matches;
  forEachOnion(text, [&](std::string_view match) { matches.emplace_back(match); });
  return matches;
}

OnionListing ListOnions(std::string_view text, std::size_t limit) {
  BoundedList all(limit);
  BoundedList distinct(limit);
  // Only listed names are remembered, so the set stays within the limit too.
  std::unordered_set<std::string_view> listed;
  forEachOnion(text, [&](std::string_view match) {
    all.Add(match);
    if (listed.contains(match)) return;
    if (distinct.Add(match)) listed.insert(match);
  });
  return {all.Text(), distinct.Text()};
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
