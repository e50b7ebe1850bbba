#include "installer/files.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/file.hpp"

namespace vpnombrix::installer {
namespace fs = std::filesystem;

namespace {

// A failure of one stage of the swap, with the system error text as its message.
template <typename Kind>
std::unexpected<errortypes::ErrorPtr> stageFailure(const std::error_code& error) {
  return errortypes::Fail(std::make_shared<Kind>(error.message(), errortypes::PlainCause(error)));
}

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

errortypes::Result<std::string> ReadWholeFile(const fs::path& path) {
  auto content = platform::ReadFile(path);
  if (!content) return errortypes::Fail(errortypes::PlainCause(content.error()));
  return std::move(*content);
}

errortypes::Result<> WriteWholeFile(const fs::path& path, const std::string& content) {
  // Opened from the path itself, so that names outside the ANSI code page work on Windows.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return errortypes::Fail(errortypes::PlainCause(lastError()));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return errortypes::Fail(errortypes::PlainCause(lastError()));
  return {};
}

errortypes::Result<> RemoveFile(const fs::path& path) {
  std::error_code error;
  if (!fs::remove(path, error) && !error) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (error) return errortypes::Fail(errortypes::PlainCause(error));
  return {};
}

errortypes::Result<> ReplaceExecutable(const fs::path& target, const std::string& content,
                                       Target existing) {
  if (existing == Target::MustExist) {
    // Replacing starts with removing the installed executable, and a missing one is a failure
    // of that removal, which the installer relies on.
    std::error_code error;
    fs::file_status status = fs::symlink_status(target, error);
    if (status.type() == fs::file_type::not_found) {
      error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (error) return stageFailure<ReplaceRemoveError>(error);
  }
  fs::path temporary = target;
  temporary += ".tmp";
  if (auto error = clearLeftover(temporary)) {
    return stageFailure<ReplaceWriteError>(error);
  }
  // A new file (never through a link), flushed before the rename so that a power loss cannot
  // leave an empty executable under the service's name.
  if (auto written = platform::WriteNewFile(temporary, content, platform::FileAccess::Executable);
      !written) {
    return stageFailure<ReplaceWriteError>(written.error());
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    // The file is ours: WriteNewFile has just created it.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return stageFailure<ReplaceRemoveError>(error);
  }
  return {};
}

}  // namespace vpnombrix::installer
