#include "errortypes/symbolizer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vpnombrix::errortypes {
namespace {

// A function of a known name, file and size to point into.
[[gnu::noinline]] int KnownFunction(int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total += i * n;
  return total;
}

std::uintptr_t AddressIn(int step) {
  return reinterpret_cast<std::uintptr_t>(&KnownFunction) + static_cast<std::uintptr_t>(step);
}

bool Same(const ResolvedFrame& a, const ResolvedFrame& b) {
  return a.function == b.function && a.file == b.file && a.line == b.line && a.offset == b.offset;
}

TEST(Symbolizer, NamesTheFunctionFileAndLine) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build has no libbacktrace (MinGW-w64 does not ship it): no "
                  "names, files or lines to resolve";
#endif
  Symbolizer symbolizer;
  const std::uintptr_t address = AddressIn(4);
  auto frames = symbolizer.Resolve(std::vector<std::uintptr_t>{address});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].function.find("KnownFunction"), std::string::npos) << frames[0].function;
  EXPECT_NE(frames[0].file.find("symbolizer_test.cpp"), std::string::npos) << frames[0].file;
  EXPECT_GT(frames[0].line, 0u);
}

// The cache never holds more than its capacity, and addresses pushed out are resolved again
// to the same answer.
TEST(Symbolizer, TheCacheStaysWithinItsCapacity) {
  Symbolizer reference(1000);
  Symbolizer small(8);
  std::vector<std::uintptr_t> addresses;
  for (int i = 0; i < 20; ++i) addresses.push_back(AddressIn(i));
  const auto expected = reference.Resolve(addresses);

  for (int round = 0; round < 3; ++round) {
    auto frames = small.Resolve(addresses);
    ASSERT_EQ(frames.size(), addresses.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(Same(frames[i], expected[i])) << "address " << i << " round " << round;
    }
    EXPECT_EQ(small.CachedCount(), 8u);
  }
  // Repeated addresses in one stack (recursion) count once.
  Symbolizer tiny(4);
  auto frames = tiny.Resolve(std::vector<std::uintptr_t>{AddressIn(1), AddressIn(1), AddressIn(2)});
  EXPECT_TRUE(Same(frames[0], frames[1]));
  EXPECT_EQ(tiny.CachedCount(), 2u);
}

}  // namespace
}  // namespace vpnombrix::errortypes
