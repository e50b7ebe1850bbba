#pragma once
// The base of the cases of parameterised tests: a case carries a name, which GoogleTest prints
// instead of a byte dump of the case, and which names the generated test.
//   struct MyCase : NamedCase<MyCase> { int input; };   MyCase{"Empty", 0}
//   INSTANTIATE_TEST_SUITE_P(Cases, MyTest, ::testing::Values(...), CaseName);

#include <ostream>
#include <string>

namespace vpnombrix::testing {

template <typename Self>
struct NamedCase {
  std::string name;
  // Found through the case's base class, and an exact match, so it wins over GoogleTest's
  // generic printer.
  friend void PrintTo(const Self& c, std::ostream* os) { *os << c.name; }
};

// The test name suffix of a case: its name.
inline constexpr auto CaseName = [](const auto& info) { return info.param.name; };

}  // namespace vpnombrix::testing
