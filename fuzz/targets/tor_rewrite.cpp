// The Tor proxies' handling of an answer's body: the ".onion" names found in it
// (tor::FindOnions, removeDuplicates), the lists shown on the console (tor::ListOnions) and the
// rewriting of names and the Location header (tor::ReplaceAll).
//
// Input: one byte choosing the console limit, the text to replace up to the first line feed,
// then the body.
//
// Properties:
// - every match is letters and digits, one character that is not a line feed, and "onion",
//   found in the body left to right without overlapping;
// - the distinct matches are the matches without repeats, in first-seen order;
// - the console lists hold no more than about the limit, whatever the body;
// - a replacement changes the length by the difference of the texts once per occurrence, and
//   replacing the new text back (when it did not occur before) gives the body again.

#include <algorithm>
#include <set>
#include <string>

#include "common.hpp"
#include "tor/rewrite.hpp"

namespace {

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "[a-zA-Z0-9]+", one character that is no line feed (one to four bytes of UTF-8), "onion".
bool shaped(std::string_view m) {
  if (!m.ends_with("onion")) return false;
  m.remove_suffix(5);
  for (std::size_t dot = 1; dot <= 4 && dot < m.size(); ++dot) {
    const auto letters = m.substr(0, m.size() - dot);
    if (m.substr(letters.size()).find('\n') == std::string_view::npos &&
        std::all_of(letters.begin(), letters.end(), alnum)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using fuzz::Shown;
  fuzz::Input input(data, size);
  const std::size_t limit = 16 + 64 * std::size_t{input.Byte()};
  const std::string from(input.Part('\n'));
  const std::string body(input.Rest());

  const auto matches = tor::FindOnions(body);
  std::size_t at = 0;
  for (const auto& m : matches) {
    FUZZ_CHECK(shaped(m),
               "a match of another shape: \"" + Shown(m) + "\"");
    const auto found = body.find(m, at);
    FUZZ_CHECK(found != std::string::npos, "a match not in the body after the last one: \"" +
                                               Shown(m) + "\"");
    at = found + m.size();
  }
  const auto distinct = tor::removeDuplicates(matches);
  std::set<std::string> seen;
  std::vector<std::string> expected;
  for (const auto& m : matches) {
    if (seen.insert(m).second) expected.push_back(m);
  }
  FUZZ_CHECK(distinct == expected, "the distinct matches differ");

  const auto listing = tor::ListOnions(body, limit);
  FUZZ_CHECK(listing.all.size() <= limit + 64 && listing.distinct.size() <= limit + 64,
             "console lists of " + std::to_string(listing.all.size()) + " and " +
                 std::to_string(listing.distinct.size()) + " bytes for the limit " +
                 std::to_string(limit));
  (void)tor::FormatList(distinct);

  if (!from.empty()) {
    const std::string to = from + ".fuzz";
    std::size_t count = 0;
    for (auto p = body.find(from); p != std::string::npos; p = body.find(from, p + from.size())) {
      ++count;
    }
    const std::string replaced = tor::ReplaceAll(body, from, to);
    FUZZ_CHECK(replaced.size() == body.size() + count * (to.size() - from.size()),
               "replacing \"" + Shown(from) + "\" " + std::to_string(count) + " times gave " +
                   std::to_string(replaced.size()) + " bytes from " + std::to_string(body.size()));
    if (body.find(to) == std::string::npos && to.find(from, 1) == std::string::npos) {
      FUZZ_CHECK(tor::ReplaceAll(replaced, to, from) == body,
                 "replacing back does not give the body: \"" + Shown(from) + "\"");
    }
  }
  return 0;
}
