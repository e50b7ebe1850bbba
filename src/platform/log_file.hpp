#pragma once
// A log file held open between lines: opened for appending (created when missing, read and
// write for everyone less the process's mask), each line added in one write that is in the file
// when the call returns. The handle counts the file's bytes (its size when opened or last looked
// up, plus every line added since), so that a line needs no look-up of its own; the owner asks
// SizeIfAt now and then whether the path still names the open file, which also gives that
// file's size as others may have changed it, in one look-up.
//
// The handle is not inherited by programs the service starts. The Windows backend opens the
// file with FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, so that people can read it
// and it can be renamed or removed while open, as on POSIX; identity there is the volume serial
// number and file index.
//
// Not synchronised: one owner uses it at a time (the logger, under its lock).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace vpnombrix::platform {

class LogFile {
 public:
  LogFile() = default;
  ~LogFile() { Close(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens path for appending, creating it when missing; closes what was open before.
  [[nodiscard]] std::expected<void, std::error_code> Open(const std::filesystem::path& path);
  bool IsOpen() const { return handle_ != kClosed; }
  void Close();

  // Adds data at the end of the file in one write.
  [[nodiscard]] std::expected<void, std::error_code> Append(std::string_view data);
  // The open file's size as this handle knows it, without a system call: its size when opened
  // or at the last SizeIfAt, plus what Append added since (0 when nothing is open).
  std::uintmax_t Size() const { return size_; }
  // The size of the open file when path still names it, which Size gives from then on; nothing
  // once another program has removed, renamed or replaced it (or when nothing is open). The size
  // is that of the file whose identity was just compared with the open one's, so it is the open
  // file's.
  [[nodiscard]] std::optional<std::uintmax_t> SizeIfAt(const std::filesystem::path& path);

 private:
  static constexpr std::intptr_t kClosed = -1;
  // A descriptor, or a HANDLE on Windows (whose invalid value is -1 too).
  std::intptr_t handle_ = kClosed;
  // Identity of the open file, taken when it was opened.
  std::uint64_t device_ = 0;
  std::uint64_t fileId_ = 0;
  std::uintmax_t size_ = 0;
};

}  // namespace vpnombrix::platform
