#include "utils/paths.hpp"

#include "platform/system.hpp"

namespace vpnombrix {
std::atomic<bool> Development{false};
}

namespace vpnombrix::utils {
namespace fs = std::filesystem;
namespace {

// Creates dir with all missing parents (0755) and returns it, or the cause of the failure.
std::error_code MakeDir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::create_directories(dir, ec) || ec) return ec;
  // Only a folder made here gets its permission bits; existing ones are left as they are.
  fs::permissions(dir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  return {};
}

fs::path DevDir() {
  return (GetRootDir() / ".." / "dev").lexically_normal();
}

fs::path EnsureDir(const fs::path& dir) {
  if (auto ec = MakeDir(dir)) {
    throw IoError(Development ? "utils: Failed to create dev directory"
                              : "utils: Failed to create data directory",
                  errortypes::PlainCause(ec));
  }
  return dir;
}

}  // namespace

fs::path GetRootDir() {
  try {
    return platform::ExecutableDir();
  } catch (const std::system_error& e) {
    throw IoError("utils: Failed to get root directory", errortypes::PlainCause(e.code()));
  }
}

fs::path GetDataDir() {
  return EnsureDir(Development ? DevDir() : platform::MachineDir());
}

fs::path GetAuthPath() {
  return GetDataDir() / "auth";
}

fs::path GetLogPath() {
  return EnsureDir(Development ? DevDir() / "log" : platform::MachineDir()) / "vpnombrix.log";
}

fs::path GetLogPath2() {
  return EnsureDir(Development ? DevDir() / "log" : platform::MachineDir()) / "vpnombrix.log.1";
}

std::expected<fs::path, errortypes::ErrorPtr> GetTempDir() {
  if (Development) {
    fs::path dir = DevDir() / "tmp";
    if (auto ec = MakeDir(dir)) return std::unexpected(errortypes::PlainCause(ec));
    return dir;
  }
  fs::path dir = platform::MachineDir();
  if (auto ec = MakeDir(dir)) {
    return std::unexpected(std::make_shared<IoError>("utils: Failed to create temp directory",
                                                     errortypes::PlainCause(ec)));
  }
  return dir;
}

fs::path GetToolsDir() {
  return Development ? GetRootDir() / "tools" / "win" : GetRootDir();
}

}  // namespace vpnombrix::utils
