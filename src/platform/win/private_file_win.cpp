// PrivateFile on Windows: an owner-only file created new (CREATE_NEW) and held open so that
// nobody can write, rename or remove it until it is released.
//
// A program cannot be started from a file that some handle holds open for writing (the loader
// refuses to map it), so the file is written through one handle and then held through a second
// one that reads only. The two cannot overlap (each would refuse the other's access), so the
// writing handle is closed first and the name opened again; the file's owner-only ACL keeps
// everyone else out of that gap, and the identity check after it makes sure that the held file
// is the one that was written.
#include <windows.h>

#include "platform/private_file.hpp"
#include "platform/win/security_win.hpp"
#include "platform/win/win_util.hpp"

namespace vpnombrix::platform {
using win::LastError;
using win::UniqueHandle;
namespace {

struct FileId {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileId&) const = default;
};

std::expected<FileId, std::error_code> idOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return std::unexpected(LastError());
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::error_code writeAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(data.size() < (1u << 30) ? data.size() : (1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) return LastError();
    if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
    data.remove_prefix(written);
  }
  return {};
}

// Marks the open file for removal when its last handle closes (the handle has DELETE access).
std::error_code removeOnClose(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
    return LastError();
  }
  return {};
}

// Removes whatever has the name: a file, or a link or junction itself (never its target).
std::error_code removeExisting(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return win::Win32Error(error);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return std::make_error_code(std::errc::is_a_directory);
    }
    // A link to a folder is removed as a folder; its target stays.
    if (!::RemoveDirectoryW(path.c_str())) return LastError();
    return {};
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if (!::DeleteFileW(path.c_str())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return win::Win32Error(error);
  }
  return {};
}

}  // namespace

struct PrivateFile::Handle {
  UniqueHandle file;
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
  return handle_ && handle_->file.Valid();
}

void PrivateFile::Release() {
  if (!Held()) return;
  handle_->file.Reset();
}

std::error_code PrivateFile::Discard() {
  if (!Held()) return std::make_error_code(std::errc::bad_file_descriptor);
  // The held handle refuses delete sharing, so the name still leads to this file: it is the
  // open file itself that is marked for removal.
  std::error_code error = removeOnClose(handle_->file.Get());
  Release();
  return error;
}

std::expected<PrivateFile, std::error_code> PrivateFile::Create(const std::filesystem::path& path,
                                                                std::string_view content,
                                                                Kind kind) {
  if (auto error = removeExisting(path)) return std::unexpected(error);
  auto security = win::FileSecurity::Make(kind == Kind::Program ? win::FileRights::OwnerReadWriteRun
                                                                : win::FileRights::OwnerReadWrite);
  if (!security) return std::unexpected(security.error());

  // Written through a handle that shares nothing but reading.
  UniqueHandle writer(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                    security->Attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
  if (!writer) return std::unexpected(LastError());
  std::error_code error = writeAll(writer.Get(), content);
  if (!error && !::FlushFileBuffers(writer.Get())) error = LastError();
  auto written = idOf(writer.Get());
  if (!error && !written) error = written.error();
  if (error) {
    removeOnClose(writer.Get());
    return std::unexpected(error);
  }
  writer.Reset();

  // Held for reading (and for removal by Discard), sharing reading only: it can be read and
  // started, not opened for writing, renamed or removed by anyone else. A link planted in the
  // gap is opened itself and then fails the identity check.
  UniqueHandle held(::CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!held) return std::unexpected(LastError());
  auto reopened = idOf(held.Get());
  if (!reopened) return std::unexpected(reopened.error());
  if (!(*reopened == *written)) return std::unexpected(std::make_error_code(std::errc::file_exists));
  return PrivateFile(path, std::make_unique<Handle>(Handle{std::move(held)}));
}

}  // namespace vpnombrix::platform
