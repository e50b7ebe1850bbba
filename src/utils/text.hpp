#pragma once
// Small text helpers shared by the service and the installer helper (header-only, so that the
// installer helper uses them without linking the service's modules).

#include <string_view>

namespace vpnombrix::utils {

// The text without white space (blank, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
constexpr std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace vpnombrix::utils
