#include "installer/files.hpp"

#include <fstream>

#include <cerrno>
#include <cstdio>

#include "platform/file.hpp"

namespace vpnombrix::installer {
namespace fs = std::filesystem;

namespace {

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// Clears what an interrupted earlier swap left under the temporary name. Only the name is
// removed: a link goes, the file it points to stays as it is.
std::error_code clearLeftover(const fs::path& temporary) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(temporary, error);
  if (status.type() == fs::file_type::not_found) return {};
  if (error) return error;
  if (status.type() == fs::file_type::directory) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  fs::remove(temporary, error);
  return error;
}

}  // namespace

std::expected<std::string, std::error_code> ReadWholeFile(const fs::path& path) {
  return platform::ReadFile(path);
}

std::error_code WriteWholeFile(const fs::path& path, const std::string& content) {
  // Opened from the path itself, so that names outside the ANSI code page work on Windows.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return lastError();
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return lastError();
  return {};
}

std::error_code RemoveFile(const fs::path& path) {
  std::error_code error;
  if (!fs::remove(path, error) && !error) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return error;
}

std::expected<void, ReplaceFailure> ReplaceExecutable(const fs::path& target,
                                                      const std::string& content, Target existing) {
  using Stage = ReplaceFailure::Stage;
  if (existing == Target::MustExist) {
    // Replacing starts with removing the installed executable, and a missing one is a failure
    // of that removal, which the installer relies on.
    std::error_code error;
    fs::file_status status = fs::symlink_status(target, error);
    if (status.type() == fs::file_type::not_found) {
      error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (error) return std::unexpected(ReplaceFailure{Stage::Remove, error});
  }
  fs::path temporary = target;
  temporary += ".tmp";
  if (auto error = clearLeftover(temporary)) {
    return std::unexpected(ReplaceFailure{Stage::Write, error});
  }
  // A new file (never through a link), flushed before the rename so that a power loss cannot
  // leave an empty executable under the service's name.
  if (auto written = platform::WriteNewFile(temporary, content, platform::FileAccess::Executable);
      !written) {
    return std::unexpected(ReplaceFailure{Stage::Write, written.error()});
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    // The file is ours: WriteNewFile has just created it.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(ReplaceFailure{Stage::Remove, error});
  }
  return {};
}

}  // namespace vpnombrix::installer
