// POSIX backend of whole-file reads, atomic replacement and appends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/file.hpp"
#include "platform/file_internal.hpp"
#include "platform/posix/posix_util.hpp"

namespace vpnombrix::platform {
using posix::lastError;
using posix::writeAll;
namespace fs = std::filesystem;
namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of the close (which may carry a deferred write error).
  std::error_code Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : lastError();
  }

 private:
  int fd_;
};

mode_t modeOf(FileAccess access) {
  switch (access) {
    case FileAccess::OwnerOnly:
      return 0600;
    case FileAccess::OwnerWriteAllRead:
      return 0644;
    case FileAccess::Executable:
      return 0755;
  }
  return 0600;
}



}  // namespace

std::expected<std::string, std::error_code> ReadFile(const fs::path& path, std::uintmax_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOFOLLOW: never through a link.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    return std::unexpected(lastError());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(lastError());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(lastError());
    }
    if (n == 0) break;
    // The file may grow while it is read: the limit holds for what is read, too.
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

std::expected<void, std::error_code> WriteNewFile(const fs::path& path, std::string_view content,
                                                  FileAccess access) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               modeOf(access)));
  if (fd.get() < 0) return std::unexpected(lastError());
  auto fail = [&](std::error_code ec) {
    fd.Close();
    ::unlink(path.c_str());
    return std::unexpected(ec);
  };
  // The mask of the process may have taken bits away; the file gets exactly what was asked.
  if (::fchmod(fd.get(), modeOf(access)) != 0) return fail(lastError());
  if (auto ec = writeAll(fd.get(), content)) return fail(ec);
  if (::fsync(fd.get()) != 0) return fail(lastError());
  if (auto ec = fd.Close()) {
    ::unlink(path.c_str());
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::error_code> ReplaceFileContent(const fs::path& path,
                                                        std::string_view content,
                                                        FileAccess access) {
  fs::path temporary;
  std::expected<void, std::error_code> written;
  for (int attempt = 0; attempt < 8; ++attempt) {
    temporary = path.parent_path() / (ReplaceTempPrefix(path) + detail::RandomSuffix());
    written = WriteNewFile(temporary, content, access);
    if (written || written.error() != std::errc::file_exists) break;
  }
  if (!written) return written;
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    auto ec = lastError();
    ::unlink(temporary.c_str());
    return std::unexpected(ec);
  }
  // The rename itself is made durable with the folder.
  Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<void, std::error_code> AppendToFile(const fs::path& file, std::string_view data) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(lastError());
  ssize_t n = ::write(fd.get(), data.data(), data.size());
  if (n < 0) return std::unexpected(lastError());
  if (static_cast<std::size_t>(n) != data.size()) {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
  if (auto ec = fd.Close()) return std::unexpected(ec);
  return {};
}

}  // namespace vpnombrix::platform
