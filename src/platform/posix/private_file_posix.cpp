// PrivateFile on POSIX: an owner-only file created exclusively and held by its descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/private_file.hpp"
#include "platform/posix/posix_util.hpp"

namespace vpnombrix::platform {
using posix::lastError;
using posix::writeAll;

struct PrivateFile::Handle {
  int fd = -1;
};

PrivateFile::PrivateFile(std::filesystem::path path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept = default;

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    handle_ = std::move(other.handle_);
  }
  return *this;
}

PrivateFile::~PrivateFile() {
  Release();
}

bool PrivateFile::Held() const {
  return handle_ && handle_->fd >= 0;
}

void PrivateFile::Release() {
  if (!Held()) return;
  ::close(handle_->fd);
  handle_->fd = -1;
}

std::error_code PrivateFile::Discard() {
  if (!Held()) return std::make_error_code(std::errc::bad_file_descriptor);
  // Only this file is removed: if the name was given to another file meanwhile, that one stays.
  struct stat held {};
  struct stat named {};
  std::error_code error;
  if (::fstat(handle_->fd, &held) != 0) {
    error = lastError();
  } else if (::lstat(path_.c_str(), &named) != 0) {
    error = lastError();
  } else if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    error = std::make_error_code(std::errc::file_exists);
  } else if (::unlink(path_.c_str()) != 0) {
    error = lastError();
  }
  Release();
  return error;
}

std::expected<PrivateFile, std::error_code> PrivateFile::Create(const std::filesystem::path& path,
                                                                std::string_view content,
                                                                Kind kind) {
  // unlink removes a link itself, never what it points to.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(lastError());
  const mode_t mode = kind == Kind::Program ? 0700 : 0600;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(lastError());
  PrivateFile file(path, std::make_unique<Handle>(Handle{fd}));
  // The process's mask may only take bits away; setting them on the descriptor makes the mode
  // exact.
  std::error_code error;
  if (::fchmod(fd, mode) != 0) error = lastError();
  if (!error) error = writeAll(fd, content);
  if (!error && ::fsync(fd) != 0) error = lastError();
  if (error) {
    (void)file.Discard();  // The write's error is the one worth reporting.
    return std::unexpected(error);
  }
  return file;
}

}  // namespace vpnombrix::platform
