// Windows backend of whole-file reads, atomic replacement and appends.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "platform/file.hpp"
#include "platform/file_internal.hpp"
#include "platform/win/security_win.hpp"
#include "platform/win/win_util.hpp"

namespace vpnombrix::platform {
namespace fs = std::filesystem;
using win::LastError;
using win::UniqueHandle;
namespace {

// Anyone may read, write, rename or remove a file while this process has it open, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

win::FileRights rightsOf(FileAccess access) {
  switch (access) {
    case FileAccess::OwnerOnly:
      return win::FileRights::OwnerReadWrite;
    case FileAccess::OwnerWriteAllRead:
      return win::FileRights::OwnerReadWriteAllRead;
    case FileAccess::Executable:
      return win::FileRights::OwnerAllAllReadRun;
  }
  return win::FileRights::OwnerReadWrite;
}

std::error_code writeAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) return LastError();
    if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
    data.remove_prefix(written);
  }
  return {};
}

// Marks the open file for removal when its last handle closes: exactly this file, whatever its
// name leads to by then. The handle must have been opened with DELETE access.
void removeOnClose(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}


}  // namespace

std::expected<std::string, std::error_code> ReadFile(const fs::path& path, std::uintmax_t limit) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link or junction is opened itself, never followed;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened so that it is reported as one.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
  if (!file) return std::unexpected(LastError());
  // A device or a pipe (NUL, CON, \\.\pipe\...) is not a file on a disk.
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.Get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::unexpected(LastError());
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Links and junctions; other reparse points (placeholders of cloud files, for example) are
    // not plain files either.
    return std::unexpected(std::make_error_code(IsReparseTagNameSurrogate(tag.ReparseTag)
                                                    ? std::errc::too_many_symbolic_link_levels
                                                    : std::errc::invalid_argument));
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.Get(), &size)) return std::unexpected(LastError());
  if (static_cast<std::uintmax_t>(size.QuadPart) > limit) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(size.QuadPart));
  std::array<char, 65536> buffer;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      return std::unexpected(LastError());
    }
    if (n == 0) break;
    // The file may grow while it is read: the limit holds for what is read, too.
    if (content.size() + n > limit) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    content.append(buffer.data(), n);
  }
  return content;
}

std::expected<void, std::error_code> WriteNewFile(const fs::path& path, std::string_view content,
                                                  FileAccess access) {
  auto security = win::FileSecurity::Make(rightsOf(access));
  if (!security) return std::unexpected(security.error());
  // CREATE_NEW fails when anything has the name, a link included, and never follows one.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                  security->Attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
  if (!file) return std::unexpected(LastError());
  std::error_code error = writeAll(file.Get(), content);
  if (!error && !::FlushFileBuffers(file.Get())) error = LastError();
  if (error) {
    removeOnClose(file.Get());
    return std::unexpected(error);
  }
  if (!::CloseHandle(file.Release())) return std::unexpected(LastError());
  return {};
}

std::expected<void, std::error_code> ReplaceFileContent(const fs::path& path,
                                                        std::string_view content,
                                                        FileAccess access) {
  fs::path temporary;
  std::expected<void, std::error_code> written;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The name is made in UTF-16: a narrow text would be read in the ANSI code page.
    temporary = path.parent_path() / (path.filename().wstring() + L".tmp-" +
                                      win::Widen(detail::RandomSuffix()));
    written = WriteNewFile(temporary, content, access);
    if (written || written.error() != std::errc::file_exists) break;
  }
  if (!written) return written;
  // The rename is on the disk when MoveFileExW returns (MOVEFILE_WRITE_THROUGH). A reader that
  // has the old file open without delete sharing (a virus scanner, say) blocks the rename for a
  // moment: a few more tries ride that out.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (::MoveFileExW(temporary.c_str(), path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    error = ::GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 << attempt));
  }
  ::DeleteFileW(temporary.c_str());
  return std::unexpected(win::Win32Error(error));
}

std::expected<void, std::error_code> AppendToFile(const fs::path& file, std::string_view data) {
  if (data.size() > MAXDWORD) return std::unexpected(std::make_error_code(std::errc::value_too_large));
  // FILE_APPEND_DATA alone: every write goes to the end of the file, whoever else writes to it.
  UniqueHandle handle(::CreateFileW(file.c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return std::unexpected(LastError());
  DWORD written = 0;
  if (!::WriteFile(handle.Get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
    return std::unexpected(LastError());
  }
  if (written != data.size()) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  if (!::CloseHandle(handle.Release())) return std::unexpected(LastError());
  return {};
}

}  // namespace vpnombrix::platform
