/*
 * Works out where the service's files live from the mode, the executable's directory and the
 * machine folder, and creates directories on demand. The path methods read only members set at
 * construction. The data, log and temporary paths go through MakeDirs at each call, so a folder
 * deleted meanwhile is made again.
 */
#include "utils/paths.hpp"

#include "platform/system.hpp"

namespace vpnombrix::utils {
namespace fs = std::filesystem;
namespace {

fs::path ensureDir(const fs::path& dir, bool development) {
  if (auto made = MakeDirs(dir); !made) {
    throw IoError(development ? "utils: Failed to create dev directory"
                              : "utils: Failed to create data directory",
                  made.error());
  }
  return dir;
}

}  // namespace

errortypes::Result<> MakeDirs(const fs::path& dir) {
  std::error_code ec;
  // An empty path counts as done. A failed look-up also reads as "no directory", and the creation
  // below then reports the error.
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  // Parents first, so that each folder made here is known and gets its bits.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    // The recursion ends at a folder that exists or at a root, whose parent is itself.
    if (auto parent = MakeDirs(dir.parent_path()); !parent) return parent;
  }
  if (!fs::create_directory(dir, ec)) {
    if (ec) return errortypes::Fail(errortypes::PlainCause(ec));
    return {};  // Made meanwhile by somebody else: left as it is.
  }
  // On POSIX systems the umask may narrow a new folder's bits, so they are set outright.
  fs::permissions(dir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  return {};
}

Locations Locations::Make(bool development) {
  fs::path root;
  try {
    root = platform::ExecutableDir();
  } catch (const std::system_error& e) {
    throw IoError("utils: Failed to get root directory", errortypes::PlainCause(e.code()));
  }
  return Locations(development, std::move(root), platform::MachineDir());
}

Locations::Locations(bool development, fs::path root, fs::path machineDir)
    : development_(development), root_(std::move(root)), machineDir_(std::move(machineDir)) {}

fs::path Locations::devDir() const {
  // Purely textual: a root of C:\app\bin gives C:\app\dev without touching the disk.
  return (root_ / ".." / "dev").lexically_normal();
}

fs::path Locations::logDir() const {
  return development_ ? devDir() / "log" : machineDir_;
}

fs::path Locations::DataDir() const {
  return ensureDir(development_ ? devDir() : machineDir_, development_);
}

fs::path Locations::AuthPath() const {
  return DataDir() / "auth";
}

fs::path Locations::LogPath() const {
  return ensureDir(logDir(), development_) / "vpnombrix.log";
}

fs::path Locations::LogPath2() const {
  return ensureDir(logDir(), development_) / "vpnombrix.log.1";
}

// Returns a failure where DataDir and the log paths throw: in development mode MakeDirs's own
// error, in release mode that error wrapped in an IoError.
errortypes::Result<fs::path> Locations::TempDir() const {
  if (development_) {
    fs::path dir = devDir() / "tmp";
    if (auto made = MakeDirs(dir); !made) return errortypes::Fail(made.error());
    return dir;
  }
  if (auto made = MakeDirs(machineDir_); !made) {
    return errortypes::Fail(
        std::make_shared<IoError>("utils: Failed to create temp directory", made.error()));
  }
  return machineDir_;
}

fs::path Locations::ToolsDir() const {
  return development_ ? root_ / "tools" / "win" : root_;
}

}  // namespace vpnombrix::utils
