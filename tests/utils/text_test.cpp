// The nesting check that guards every parse of JSON from outside, and the excerpt that stands
// for text from outside in log lines.
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vpnombrix::utils {
namespace {

TEST(JsonNestingTest, CountsListsAndObjectsButNotBracketsInTexts) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  };
  const Case cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      // Siblings do not add up: only the deepest path counts.
      {"[[],[],[[]]]", 3, true},
      {"[[],[],[[]]]", 2, false},
      // Brackets inside texts, escaped quotes that do not end the text, an escaped backslash
      // that does not escape the closing quote.
      {R"(["[[[[{{{{"])", 1, true},
      {R"(["\"[[[[", "]]]"])", 1, true},
      {R"(["\\", [[]]])", 2, false},
      {R"(["\\", [[]]])", 3, true},
      // Closers never take the count below zero, so they cannot buy room for later openers.
      {"]]]]]][[", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonNestingWithin(c.text, c.limit), c.within) << c.text << " limit " << c.limit;
  }
  EXPECT_TRUE(JsonNestingWithin(std::string(kMaxJsonNesting, '[')));
  EXPECT_FALSE(JsonNestingWithin(std::string(kMaxJsonNesting + 1, '[')));
}

TEST(OutsideExcerptTest, KeepsShortTextsAndCutsLongOnesAtACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd [1 more bytes left out]"},
      // A character that the limit would cut in two is left out whole.
      {"ab" + euro + "x", 4, "ab [4 more bytes left out]"},
      {"abc" + euro, 4, "abc [3 more bytes left out]"},
      {"a" + euro + "x", 4, "a" + euro + " [1 more bytes left out]"},
      // Bytes that are no character at all are cut where the limit falls.
      {std::string(6, '\x80'), 4, std::string(1, '\x80') + " [5 more bytes left out]"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutsideExcerpt(c.text, c.limit), c.shown) << c.text;

  const std::string huge(kMaxLoggedOutsideText + 1000, 'x');
  EXPECT_EQ(OutsideExcerpt(huge),
            std::string(kMaxLoggedOutsideText, 'x') + " [1000 more bytes left out]");
}

}  // namespace
}  // namespace vpnombrix::utils
