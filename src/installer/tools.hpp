#pragma once
// Runs of outside tools (service control tool, taskkill, the helper itself). Each run is
// waited for, its standard output and error are captured together, and it is logged under the
// command's prefix: one "command output" entry, plus a "command error" entry when the tool
// could not be started or failed. A failing tool never stops a command by itself.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "installer/log.hpp"
#include "platform/process.hpp"

namespace vpnombrix::installer {

inline constexpr std::string_view kPostInstallPrefix = "Post Install";
inline constexpr std::string_view kPreUninstallPrefix = "Pre Uninstall";

platform::RunResult RunTool(Logger& log, std::string_view prefix, const std::string& program,
                            const std::vector<std::string>& args);

// "taskkill.exe /F /IM name" for each name, in order.
void ForceClose(Logger& log, std::string_view prefix, std::span<const std::string_view> names);

// One run of the service control tool, e.g. {"stop", "VPNOmbrixService"}.
void ServiceControl(Logger& log, std::string_view prefix, const std::string& scPath,
                    const std::vector<std::string>& args);

}  // namespace vpnombrix::installer
