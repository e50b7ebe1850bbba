// POSIX backend of the log file held open between lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log_file.hpp"
#include "platform/posix/posix_util.hpp"

namespace vpnombrix::platform {
using posix::lastError;

std::expected<void, std::error_code> LogFile::Open(const std::filesystem::path& path) {
  Close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return std::unexpected(lastError());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::error_code error = lastError();
    ::close(fd);
    return std::unexpected(error);
  }
  handle_ = fd;
  device_ = static_cast<std::uint64_t>(st.st_dev);
  fileId_ = static_cast<std::uint64_t>(st.st_ino);
  size_ = static_cast<std::uintmax_t>(st.st_size);
  return {};
}

void LogFile::Close() {
  if (!IsOpen()) return;
  // Every line was written through already; a failing close has nothing left to lose.
  ::close(static_cast<int>(handle_));
  handle_ = kClosed;
  size_ = 0;
}

std::expected<void, std::error_code> LogFile::Append(std::string_view data) {
  if (!IsOpen()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  ssize_t written;
  do {
    written = ::write(static_cast<int>(handle_), data.data(), data.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return std::unexpected(lastError());
  size_ += static_cast<std::uintmax_t>(written);
  // A short write to a regular file means the disk or the quota is full.
  if (static_cast<std::size_t>(written) != data.size()) {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
  return {};
}

std::optional<std::uintmax_t> LogFile::SizeIfAt(const std::filesystem::path& path) {
  if (!IsOpen()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_dev) != device_ ||
      static_cast<std::uint64_t>(st.st_ino) != fileId_) {
    return std::nullopt;
  }
  size_ = static_cast<std::uintmax_t>(st.st_size);
  return size_;
}

}  // namespace vpnombrix::platform
