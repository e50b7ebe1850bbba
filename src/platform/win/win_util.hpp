#pragma once
// Helpers shared by the files of the Windows backend (not for callers of the platform layer):
// UTF-8 / UTF-16 conversion at the API, Windows error codes as std::error_code, and an owned
// handle.
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace vpnombrix::platform::win {

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Windows error codes (GetLastError, LSTATUS, WSAGetLastError). The message is the system's
// text; the codes that have a portable meaning compare equal to it (ERROR_FILE_NOT_FOUND ==
// std::errc::no_such_file_or_directory, ERROR_FILE_EXISTS == std::errc::file_exists, ...).
const std::error_category& Win32Category();
std::error_code Win32Error(DWORD code);
// GetLastError as an error code.
std::error_code LastError();

// A kernel handle closed once, when the owner ends or is reset. Both of Windows' "no handle"
// values (nullptr and INVALID_HANDLE_VALUE) count as empty.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return Valid(); }
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void Reset(HANDLE handle = nullptr) {
    if (Valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace vpnombrix::platform::win
