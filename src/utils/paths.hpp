#pragma once
// Where the service keeps its data, in release and in development mode, and the mode switch.
// Every function that returns a directory (or a file in it) creates the directory first.

#include <atomic>
#include <expected>
#include <filesystem>

#include "errortypes/errortypes.hpp"

namespace vpnombrix {

// Development mode (-dev): data under (executable's directory)/../dev, shipped programs under
// (executable's directory)/tools/win. Written once at start-up, before anything reads it.
extern std::atomic<bool> Development;

}  // namespace vpnombrix

namespace vpnombrix::utils {

struct IoErrorTag;
// Failures to create the temporary directory or to get random data.
using IoError = errortypes::ErrorKind<IoErrorTag>;

// Absolute directory of the running executable. Throws IoError when it cannot be found.
std::filesystem::path GetRootDir();
// The data directory: the machine folder in release mode, (root)/../dev in development mode.
// Throws IoError ("utils: Failed to create data directory" / "... dev directory").
std::filesystem::path GetDataDir();
std::filesystem::path GetAuthPath();
std::filesystem::path GetLogPath();
std::filesystem::path GetLogPath2();
// The directory of OpenVPN's run files: the data directory itself in release mode,
// (root)/../dev/tmp in development mode.
std::expected<std::filesystem::path, errortypes::ErrorPtr> GetTempDir();
// The folder of the programs shipped beside the service: (root) in release mode,
// (root)/tools/win in development mode.
std::filesystem::path GetToolsDir();

}  // namespace vpnombrix::utils
