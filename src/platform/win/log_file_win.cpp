// Windows backend of the log file held open between lines.
#include <windows.h>

#include "platform/log_file.hpp"
#include "platform/win/win_util.hpp"

namespace vpnombrix::platform {
using win::LastError;
using win::UniqueHandle;
namespace {

// Readers, writers, renames and removals by others go on while the file is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

std::uint64_t fileIndex(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

std::uint64_t fileSize(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

}  // namespace

std::expected<void, std::error_code> LogFile::Open(const std::filesystem::path& path) {
  Close();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file. The
  // handle is not inheritable (no security attributes), so started programs never hold it.
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                  kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
  if (!file) return std::unexpected(LastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.Get(), &info)) return std::unexpected(LastError());
  device_ = info.dwVolumeSerialNumber;
  fileId_ = fileIndex(info);
  size_ = fileSize(info);
  handle_ = reinterpret_cast<std::intptr_t>(file.Release());
  return {};
}

void LogFile::Close() {
  if (!IsOpen()) return;
  ::CloseHandle(handleOf(handle_));
  handle_ = kClosed;
  size_ = 0;
}

std::expected<void, std::error_code> LogFile::Append(std::string_view data) {
  if (!IsOpen()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (data.size() > MAXDWORD) return std::unexpected(std::make_error_code(std::errc::value_too_large));
  DWORD written = 0;
  if (!::WriteFile(handleOf(handle_), data.data(), static_cast<DWORD>(data.size()), &written,
                   nullptr)) {
    return std::unexpected(LastError());
  }
  size_ += written;
  // A short write to a file on a disk means the disk or the quota is full.
  if (written != data.size()) {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
  return {};
}

std::optional<std::uintmax_t> LogFile::SizeIfAt(const std::filesystem::path& path) {
  if (!IsOpen()) return std::nullopt;
  // Opened for its attributes only, sharing everything, so it disturbs nobody.
  UniqueHandle named(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!named) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(named.Get(), &info)) return std::nullopt;
  if (info.dwVolumeSerialNumber != device_ || fileIndex(info) != fileId_) return std::nullopt;
  size_ = fileSize(info);
  return size_;
}

}  // namespace vpnombrix::platform
