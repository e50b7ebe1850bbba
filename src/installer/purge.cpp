/*
 * Deletes the existing paths among those VirtualStorePaths returns. A failed removal is logged and
 * the loop goes on with the next path; if the log file cannot be opened, nothing is deleted.
 */
#include <filesystem>

#include "installer/commands.hpp"
#include "installer/environment.hpp"

namespace vpnombrix::installer {
namespace fs = std::filesystem;

void PurgeVirtualSpace(Logger& log) {
  auto file = LogFile::Open(LogPath(kPurgeLog));
  if (!file) return;
  CurrentLog current(log, *file);
  for (const auto& path : VirtualStorePaths()) {
    std::error_code error;
    if (!fs::exists(fs::status(path, error))) {
      log.Print({"Virtual Space Not Found: ", path});
      continue;
    }
    log.Print({"Purge Virtual Space: ", path});
    fs::remove_all(path, error);
    if (error) log.Print({"Purge Virtual Space Error:", error});
  }
}

}  // namespace vpnombrix::installer
