#pragma once
// Where the helper finds things: the install root, the installed file names, the service
// control tool, the driver package, the settings files and the log files. Installed names are
// the Windows names on every platform, as the installed layout is the same everywhere.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::installer {

inline constexpr std::string_view kServiceExe = "vpnombrix-service.exe";
inline constexpr std::string_view kNewServiceExe = "vpnombrix-service-new.exe";
inline constexpr std::string_view kClientExe = "VPN Ombrix.exe";
inline constexpr std::string_view kPivexExe = "pivex.exe";
inline constexpr std::string_view kTaskkill = "taskkill.exe";

// The Windows service we register, and the name an older version registered.
inline constexpr std::string_view kServiceName = "VPNOmbrixService";
inline constexpr std::string_view kOldServiceName = "vpnombrix";

// Executables force-closed around the service's stop and delete, in this order.
inline constexpr std::array<std::string_view, 3> kServicesNames = {
    "vpnombrix.exe", "vpnombrix-service.exe", "openvpn.exe"};

inline constexpr std::string_view kPostInstallLog = "vpnombrix-post-install.log";
inline constexpr std::string_view kServiceUpdateLog = "vpnombrix-service-update.log";
inline constexpr std::string_view kPreUninstallLog = "vpnombrix-pre-uninstall.log";
inline constexpr std::string_view kTunTapLog = "vpnombrix-tuntap.log";
inline constexpr std::string_view kPurgeLog = "vpnombrix-purge.log";

// Exit statuses of the helper.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNoLog = 1;
inline constexpr int kExitFatal = 2;

// The text without the blanks, tabs and line breaks at either end.
std::string_view TrimSpace(std::string_view text);

// The install root: the absolute form of the folder part of the program's invocation path. A
// failure's error is the system error (a std::system_error).
errortypes::Result<std::filesystem::path> RootDir(const std::string& program);

// The service control tool: windir, "system32", "sc.exe".
std::string ScPath();

// A command's log file in the temporary directory.
std::filesystem::path LogPath(std::string_view name);

// "10" when the registry reports Windows 8.1 or later ("6.3") or cannot be read, else "7".
std::string GetWindowsVersion();

// "64" when PROGRAMFILES(X86) is set and not empty, else "32".
std::string Architecture();

// The driver package folder for this machine: root, "tuntap", generation, architecture.
std::filesystem::path TuntapDir(const std::filesystem::path& root);

// The driver installer inside tuntapDir, joined with a forward slash.
std::string TapInstallerPath(const std::filesystem::path& tuntapDir);

// The client's folders in the file-virtualisation store, the "Program Files (x86)" one first.
std::array<std::filesystem::path, 2> VirtualStorePaths();

// The older client's settings and the new client's settings file.
std::filesystem::path OldSettingsPath();
std::filesystem::path NewConfigDirPath();
std::filesystem::path NewConfigPath();

}  // namespace vpnombrix::installer
