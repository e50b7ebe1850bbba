#pragma once
// Windows programs that the service runs from the Windows directory, found through the
// environment variable "windir". The path is worked out afresh at every call, so a changed
// environment takes effect at the next run of a tool.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vpnombrix::utils {

// The Windows directory as the command interpreter's path takes it: "windir" with white space
// trimmed at both ends and then one trailing backslash removed, or "c:\Windows" when that
// leaves nothing.
std::string WindowsDirectory();

// The command interpreter that firewall and registry commands go through: WindowsDirectory()
// joined with "System32" and "cmd.exe".
std::filesystem::path CommandInterpreterPath();

// A program under "windir" exactly as the environment gives it (not trimmed, no fallback):
// the value, then each part, every one after a separator, the way a "%s\System32\tool.exe"
// pattern is filled in. An unset or empty "windir" leaves a path from the root.
std::filesystem::path WindirPath(std::initializer_list<std::string_view> parts);

}  // namespace vpnombrix::utils
