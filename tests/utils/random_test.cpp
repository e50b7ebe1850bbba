/*
 * Checks the random helpers by the length, alphabet and range of what they give, since the values
 * themselves cannot be predicted.
 */
#include "utils/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vpnombrix::utils {
namespace {

TEST(RandStr, GivesExactlyNLettersAndDigits) {
  for (std::size_t n : {0u, 1u, 7u, 64u, 1000u}) {
    auto text = RandStr(n);
    ASSERT_TRUE(text.has_value()) << n;
    EXPECT_EQ(text->size(), n);
    EXPECT_TRUE(std::regex_match(*text, std::regex("[A-Za-z0-9]*"))) << *text;
  }
  EXPECT_NE(RandStr(64).value(), RandStr(64).value());
}

TEST(RandBytes, GivesTheRequestedCount) {
  EXPECT_EQ(RandBytes(0).value().size(), 0u);
  EXPECT_EQ(RandBytes(33).value().size(), 33u);
}

TEST(Uuid, Is32LowercaseHexCharactersAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = Uuid();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Generator, SeededIndicesStayInRange) {
  SeedGenerator();
  std::set<std::size_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto index = RandomIndex(5);
    EXPECT_LT(index, 5u);
    seen.insert(index);
  }
  // With even draws, the chance that 200 of them miss one of five values is about 5 × 0.8^200, or
  // 2 in 10^19.
  EXPECT_EQ(seen.size(), 5u);
  // An empty range has no valid index, so this 0 must not be used as one.
  EXPECT_EQ(RandomIndex(0), 0u);
}

}  // namespace
}  // namespace vpnombrix::utils
