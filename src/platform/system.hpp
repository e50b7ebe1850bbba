#pragma once
// Environment, well-known directories and the running executable.
//
// Every std::string that crosses the platform layer (paths, environment names and values,
// registry paths and values, program arguments) is UTF-8; the Windows backend converts to and
// from UTF-16 at the API. Paths are handed over as std::filesystem::path and opened as such.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vpnombrix::platform {

// An environment variable, or nothing when it is not set.
std::optional<std::string> GetEnv(const std::string& name);
// The variable's value, or the empty text when it is not set.
std::string GetEnvOr(const std::string& name, const std::string& fallback = {});
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The operating system's temporary directory (GetTempPath on Windows, $TMPDIR or /tmp here).
std::filesystem::path TempDir();

// Absolute directory that holds the running executable. Throws std::system_error when it
// cannot be determined.
std::filesystem::path ExecutableDir();

// The fixed machine data folder ("C:\ProgramData\VPNOmbrix" on Windows, /var/lib/vpnombrix
// here). Tests relocate it with the environment variable VPNOMBRIX_MACHINE_DIR.
std::filesystem::path MachineDir();

// Runs the calling thread below normal priority, so that the threads left at normal priority
// (the HTTP server's I/O thread) stay responsive when these saturate the processors. Best
// effort: a refusal changes nothing.
void LowerThreadPriority();


}  // namespace vpnombrix::platform
