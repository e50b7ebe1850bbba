#include "errortypes/symbolizer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vpnombrix::errortypes {
namespace {

// A function of a known name and size to point into, with internal linkage (an anonymous
// namespace): the loader does not know it, only the program's own symbol table does.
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

template <typename T>
[[gnu::noinline]] T Twice(T value) {
  return value + value;
}

struct Counter {
  [[gnu::noinline]] int Next() { return ++count; }
  int count = 0;
};

}  // namespace

// Internal linkage without a namespace of its own.
[[gnu::noinline]] static int StaticFunction(int n) {
  return n * 3 + 1;
}

// External linkage; the test program still exports nothing.
[[gnu::noinline]] int ExternalFunction(int n) {
  return n * 5 + 2;
}

namespace {

template <typename F>
std::uintptr_t CodeOf(F* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

// Every kind of function is named as the compiler's symbol table spells it, demangled, with the
// address's distance from its start. File and line are deliberately left unknown: they would
// need the program's whole debug information.
TEST(Symbolizer, NamesFunctionsOfEveryLinkage) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build names only exported functions, and the test program "
                  "exports none";
#endif
  int (Counter::*next)() = &Counter::Next;
  std::uintptr_t member = 0;
  static_assert(sizeof next >= sizeof member);
  std::memcpy(&member, &next, sizeof member);  // a non-virtual member: its code address
  struct Case {
    std::uintptr_t start;
    const char* name;
  };
  const Case cases[] = {
      {CodeOf(&KnownFunction), "vpnombrix::errortypes::(anonymous namespace)::KnownFunction(int)"},
      {CodeOf(&Twice<long>),
       "long vpnombrix::errortypes::(anonymous namespace)::Twice<long>(long)"},
      {member, "vpnombrix::errortypes::(anonymous namespace)::Counter::Next()"},
      {CodeOf(&StaticFunction), "vpnombrix::errortypes::StaticFunction(int)"},
      {CodeOf(&ExternalFunction), "vpnombrix::errortypes::ExternalFunction(int)"},
  };
  Symbolizer symbolizer;
  for (const Case& c : cases) {
    for (std::uintptr_t step : {std::uintptr_t{0}, std::uintptr_t{1}, std::uintptr_t{4}}) {
      auto frames = symbolizer.Resolve(std::vector<std::uintptr_t>{c.start + step});
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].function, c.name) << "step " << step;
      EXPECT_EQ(frames[0].offset, step) << c.name;
      EXPECT_EQ(frames[0].file, "") << c.name;
      EXPECT_EQ(frames[0].line, 0u) << c.name;
    }
  }
  // An address in no module names nothing.
  auto frames = symbolizer.Resolve(std::vector<std::uintptr_t>{16});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].function, "");
  EXPECT_EQ(frames[0].offset, 0u);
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
