// The nesting check that guards every parse of JSON from outside.
#include <gtest/gtest.h>

#include <string>

#include "utils/text.hpp"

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

}  // namespace
}  // namespace vpnombrix::utils
