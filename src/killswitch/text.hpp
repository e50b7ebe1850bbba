#pragma once
// Small text helpers of the kill switch module.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vpnombrix::killswitch {

// A decimal 32-bit integer with an optional sign and nothing else; nothing otherwise.
std::optional<std::int32_t> ParseInt32(std::string_view text);
// An argument list as "[a b c]", as it goes to the log.
std::string FormatArgs(const std::vector<std::string>& args);
// A path as UTF-8 text (on Windows too, where path::string() is not UTF-8).
inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace vpnombrix::killswitch
