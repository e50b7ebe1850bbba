#pragma once
// Environment, well-known directories and the running executable.
//
// Every std::string that crosses the platform layer (paths, environment names and values,
// registry paths and values, program arguments) is UTF-8; the Windows backend converts to and
// from UTF-16 at the API. Paths are handed over as std::filesystem::path and opened as such.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// A path from UTF-8 text, such as a value of GetEnv. Use this rather than constructing a path
// from a std::string: on Windows, MinGW's library does not read that text as UTF-8 (the two
// bytes of "ü" become two characters), although path::string() gives UTF-8.
inline std::filesystem::path Utf8Path(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The fixed machine data folder ("C:\ProgramData\VPNOmbrix" on Windows, /var/lib/vpnombrix
// here). Tests relocate it with the environment variable VPNOMBRIX_MACHINE_DIR.
std::filesystem::path MachineDir();

// Runs the calling thread below normal priority, so that the threads left at normal priority
// (the HTTP server's I/O thread) stay responsive when these saturate the processors. Best
// effort: a refusal changes nothing.
void LowerThreadPriority();

// How many descriptors (files and sockets) the process may hold open at once, or nothing when
// sockets count against no such limit (Windows).
std::optional<std::uint64_t> OpenFileLimit();

}  // namespace vpnombrix::platform
