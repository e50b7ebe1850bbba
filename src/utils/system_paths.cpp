#include "utils/system_paths.hpp"

#include "platform/system.hpp"
#include "utils/text.hpp"

namespace vpnombrix::utils {

std::string WindowsDirectory() {
  std::string dir(TrimSpace(platform::GetEnvOr("windir")));
  if (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir.empty() ? std::string("c:\\Windows") : dir;
}

std::filesystem::path CommandInterpreterPath() {
  return platform::Utf8Path(WindowsDirectory()) / "System32" / "cmd.exe";
}

std::filesystem::path WindirPath(std::initializer_list<std::string_view> parts) {
  // Joined as text rather than with path's operator/, which would drop the leading separator
  // after an empty value and turn the path into one relative to the working directory.
  std::string text = platform::GetEnvOr("windir");
  for (std::string_view part : parts) {
    text += static_cast<char>(std::filesystem::path::preferred_separator);
    text += part;
  }
  return platform::Utf8Path(text);
}

}  // namespace vpnombrix::utils
