/*
 * Converts text between UTF-8 and the UTF-16 of the Windows API, and wraps Windows error codes as
 * std::error_code. Win32Error pairs a code with the one category object, whose virtual methods
 * later supply the message text and the portable std::errc equivalent. The message text comes from
 * the system as UTF-16 and passes through Narrow.
 */
#include "platform/win/win_util.hpp"

#include <fmt/format.h>

namespace vpnombrix::platform::win {
namespace {

class Win32ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int condition) const override {
    // Undoes the cast in Win32Error: an HRESULT with its top bit set is stored as a negative int
    // and becomes the same 32 bits again here.
    const DWORD code = static_cast<DWORD>(condition);
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer, so LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // as no arguments are passed for them.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = Narrow(std::wstring_view(buffer, length));
    if (buffer != nullptr) ::LocalFree(buffer);
    // System texts usually end in a full stop and a line break; "Access is denied.\r\n" becomes
    // "Access is denied", and the result reads "Access is denied (5)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
    // HRESULTs (such as the trust provider's) read better in hexadecimal.
    const std::string number = code > 0xFFFF ? fmt::format("0x{:08X}", code) : std::to_string(code);
    if (text.empty()) return "Windows error " + number;
    return text + " (" + number + ")";
  }

  // Lets callers compare a Windows code with std::errc: ERROR_PATH_NOT_FOUND equals
  // no_such_file_or_directory. Unlisted codes keep their number in this category and so match no
  // std::errc value.
  std::error_condition default_error_condition(int condition) const noexcept override {
    switch (static_cast<DWORD>(condition)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_PATHNAME:
        return std::errc::no_such_file_or_directory;
      case ERROR_ACCESS_DENIED:
      case WSAEACCES:
        return std::errc::permission_denied;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
      case ERROR_BUSY:
        return std::errc::device_or_resource_busy;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
        return std::errc::not_enough_memory;
      case ERROR_INVALID_PARAMETER:
      case ERROR_INVALID_NAME:
      case WSAEINVAL:
        return std::errc::invalid_argument;
      case ERROR_INVALID_HANDLE:
        return std::errc::bad_file_descriptor;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      case ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      case ERROR_BROKEN_PIPE:
      case ERROR_NO_DATA:
        return std::errc::broken_pipe;
      case ERROR_FILE_TOO_LARGE:
        return std::errc::file_too_large;
      case ERROR_CANT_RESOLVE_FILENAME:
        return std::errc::too_many_symbolic_link_levels;
      case ERROR_NOT_SUPPORTED:
      case ERROR_CALL_NOT_IMPLEMENTED:
        return std::errc::not_supported;
      case ERROR_TIMEOUT:
      case WAIT_TIMEOUT:
        return std::errc::timed_out;
      case ERROR_WRITE_PROTECT:
        return std::errc::read_only_file_system;
      case ERROR_OPERATION_ABORTED:
        return std::errc::operation_canceled;
      case WSAEADDRINUSE:
        return std::errc::address_in_use;
      case WSAENOTSOCK:
        return std::errc::not_a_socket;
      default:
        return {condition, *this};
    }
  }
};

}  // namespace

std::wstring Widen(std::string_view utf8) {
  // The API treats a length of 0 as an error, so empty text returns early.
  if (utf8.empty()) return {};
  // The first call only measures. The length is explicit, so the input needs no terminator and the
  // count includes none: the two bytes of "é" give size 1. If measuring fails, the result is
  // empty.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                          size);
  }
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(),
                          size, nullptr, nullptr);
  }
  return out;
}

const std::error_category& Win32Category() {
  // Categories compare by address, so every code must refer to this single instance.
  static const Win32ErrorCategory category;
  return category;
}

std::error_code Win32Error(DWORD code) {
  return {static_cast<int>(code), Win32Category()};
}

// Call it directly after the failed API call, since a later call on the thread may overwrite the
// value.
std::error_code LastError() {
  return Win32Error(::GetLastError());
}

}  // namespace vpnombrix::platform::win
