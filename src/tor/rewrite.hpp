#pragma once
// The proxies' rewriting of an answer: ".onion" names in the body and the host in a Location
// header get the proxy's host suffix appended. With the empty suffix nothing changes.

#include <string>
#include <string_view>
#include <vector>

namespace vpnombrix::tor {

// Every non-overlapping match, left to right, of the pattern "[a-zA-Z0-9]+.onion" in text, where
// the dot is any one character except a line feed (a whole UTF-8 sequence counts as one).
std::vector<std::string> FindOnions(std::string_view text);

// The strings without repeats, each kept where it first occurred.
std::vector<std::string> removeDuplicates(const std::vector<std::string>& items);

// Replaces every occurrence of from in text by to.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// The matches list as the console shows it: "[a.onion b.onion]".
std::string FormatList(const std::vector<std::string>& items);

// The two lists the console shows for an answer: every match of FindOnions, then each distinct
// one once, as FormatList writes them. A list longer than limit bytes is cut after the last name
// that fits, and says how many matches it left out: "[a.onion] (3 more left out)". Holds no
// more than about limit bytes of names whatever the text, which may be a whole answer body.
struct OnionListing {
  std::string all;
  std::string distinct;
};
OnionListing ListOnions(std::string_view text, std::size_t limit);

}  // namespace vpnombrix::tor
