// Registry values through the Win32 registry API.
//
// View: every key is opened in the machine's own (64-bit) view, KEY_WOW64_64KEY, which is also
// what regedit, reg.exe and 64-bit PowerShell show. The service is a 32-bit process, which
// Windows would otherwise send to the redirected 32-bit view (SOFTWARE\WOW6432Node) of
// HKEY_LOCAL_MACHINE\SOFTWARE; on 32-bit Windows the flag is ignored. The keys that callers use
// (the user's AppCompatFlags\Layers, which the 32-bit and 64-bit views share, and Windows NT's
// CurrentVersion) read the same in both views, but values written must land where Windows and
// the 64-bit tools look.
//
// A Key remembers where it is ("HKEY_CURRENT_USER\<path>") and opens the key for each call, so
// it holds no handle and copies freely.
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/registry.hpp"
#include "platform/win/win_util.hpp"

namespace vpnombrix::platform::registry {
using win::Widen;
namespace {

constexpr REGSAM kView = KEY_WOW64_64KEY;
constexpr std::string_view kCurrentUser = "HKEY_CURRENT_USER\\";
constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE\\";

std::error_code fromStatus(LSTATUS status) {
  return win::Win32Error(static_cast<DWORD>(status));
}

class OpenKey {
 public:
  OpenKey() = default;
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  ~OpenKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* Out() { return &key_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

HKEY rootOf(Hive hive) {
  return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

std::string locationOf(Hive hive, const std::string& path) {
  return std::string(hive == Hive::CurrentUser ? kCurrentUser : kLocalMachine) + path;
}

// Opens the key that a location names.
std::error_code openAt(const std::string& location, REGSAM access, OpenKey& key) {
  HKEY root = nullptr;
  std::string_view path(location);
  if (path.starts_with(kCurrentUser)) {
    root = HKEY_CURRENT_USER;
    path.remove_prefix(kCurrentUser.size());
  } else if (path.starts_with(kLocalMachine)) {
    root = HKEY_LOCAL_MACHINE;
    path.remove_prefix(kLocalMachine.size());
  } else {
    return std::make_error_code(std::errc::invalid_argument);
  }
  return fromStatus(::RegOpenKeyExW(root, Widen(path).c_str(), 0, access | kView, key.Out()));
}

// Reads a value of one of the given types (RRF_RT_*) into data.
std::error_code query(const std::string& location, const std::string& name, DWORD& type,
                      std::vector<BYTE>& data) {
  OpenKey key;
  if (auto error = openAt(location, KEY_QUERY_VALUE, key)) return error;
  const std::wstring wideName = Widen(name);
  for (;;) {
    DWORD size = static_cast<DWORD>(data.size());
    LSTATUS status = ::RegQueryValueExW(key.Get(), wideName.c_str(), nullptr, &type,
                                        data.empty() ? nullptr : data.data(), &size);
    if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && data.empty() && size > 0)) {
      data.resize(size);
      continue;
    }
    if (status != ERROR_SUCCESS) return fromStatus(status);
    data.resize(size);
    return {};
  }
}

std::error_code setValue(const std::string& location, const std::string& name, DWORD type,
                         const BYTE* data, DWORD size) {
  OpenKey key;
  if (auto error = openAt(location, KEY_SET_VALUE, key)) return error;
  return fromStatus(::RegSetValueExW(key.Get(), Widen(name).c_str(), 0, type, data, size));
}

}  // namespace

std::expected<Key, std::error_code> Key::Open(Hive hive, const std::string& path) {
  const std::string location = locationOf(hive, path);
  OpenKey key;
  std::error_code error = openAt(location, KEY_QUERY_VALUE | KEY_SET_VALUE, key);
  // Without the right to write (HKEY_LOCAL_MACHINE for a user, say) the key is still there to
  // be read; a write then fails with the system's "access denied".
  if (error == std::errc::permission_denied) {
    OpenKey readOnly;
    error = openAt(location, KEY_QUERY_VALUE, readOnly);
  }
  if (error) return std::unexpected(error);
  return Key(location);
}

std::expected<std::string, std::error_code> Key::GetString(const std::string& name) const {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  if (auto error = query(location_, name, type, data)) return std::unexpected(error);
  // REG_EXPAND_SZ is returned as stored, without expanding variables.
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    return std::unexpected(win::Win32Error(ERROR_UNSUPPORTED_TYPE));
  }
  std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  // The stored data may or may not end with its terminator.
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return win::Narrow(text);
}

std::error_code Key::SetString(const std::string& name, const std::string& value) const {
  const std::wstring wide = Widen(value);
  return setValue(location_, name, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                  static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

std::expected<unsigned long, std::error_code> Key::GetDword(const std::string& name) const {
  DWORD type = REG_NONE;
  std::vector<BYTE> data(sizeof(DWORD));
  if (auto error = query(location_, name, type, data)) return std::unexpected(error);
  if (type != REG_DWORD || data.size() != sizeof(DWORD)) {
    return std::unexpected(win::Win32Error(ERROR_UNSUPPORTED_TYPE));
  }
  DWORD value = 0;
  std::memcpy(&value, data.data(), sizeof value);
  return static_cast<unsigned long>(value);
}

std::error_code Key::SetDword(const std::string& name, unsigned long value) const {
  const DWORD data = static_cast<DWORD>(value);
  return setValue(location_, name, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
}

std::error_code CreateKey(Hive hive, const std::string& path) {
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(rootOf(hive), Widen(path).c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | kView, nullptr,
                                     &key, nullptr);
  if (status != ERROR_SUCCESS) return fromStatus(status);
  ::RegCloseKey(key);
  return {};
}

}  // namespace vpnombrix::platform::registry
