// Windows backend of the environment and well-known directories. Names and values are UTF-8
// here and UTF-16 at the API.
#include <windows.h>
// The known folders, after windows.h.
#include <knownfolders.h>
#include <shlobj.h>

#include <stdlib.h>

#include <system_error>

#include "platform/system.hpp"
#include "platform/win/win_util.hpp"

namespace vpnombrix::platform {
using win::Narrow;
using win::Widen;

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wide = Widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // A variable that is set to the empty text also gives 0, without an error.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return Narrow(value);
    }
    value.resize(length);  // the size needed, terminator included
  }
}

std::string GetEnvOr(const std::string& name, const std::string& fallback) {
  return GetEnv(name).value_or(fallback);
}

void SetEnv(const std::string& name, const std::string& value) {
  const std::wstring wideName = Widen(name);
  const std::wstring wideValue = Widen(value);
  // The C library keeps a copy of its own, which libraries read with getenv; an empty value
  // removes the variable there (it cannot hold one).
  ::_wputenv_s(wideName.c_str(), wideValue.c_str());
  // The process's environment, which GetEnv reads and started programs inherit.
  ::SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str());
}

void UnsetEnv(const std::string& name) {
  const std::wstring wideName = Widen(name);
  ::_wputenv_s(wideName.c_str(), L"");
  ::SetEnvironmentVariableW(wideName.c_str(), nullptr);
}

std::filesystem::path TempDir() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0 || length > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring dir(buffer, length);
  // "C:\Users\x\AppData\Local\Temp\" without its final separator, except for a drive's root.
  if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return std::filesystem::path(dir);
}

std::filesystem::path ExecutableDir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      throw std::system_error(win::LastError(), "cannot locate the executable");
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer).parent_path();
    }
    // Cut short: try again with more room.
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// The machine's ProgramData folder, as the system knows it (C:\ProgramData). The ProgramData
// variable names the same folder on Windows, but Wine starts services with it set to
// C:\users\Public, so it serves only when the known folder cannot be had.
std::filesystem::path programData() {
  wchar_t* known = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known))) {
    std::filesystem::path dir(known);
    ::CoTaskMemFree(known);
    return dir;
  }
  ::CoTaskMemFree(known);
  auto variable = GetEnv("ProgramData");
  if (variable && !variable->empty()) return std::filesystem::path(Widen(*variable));
  return std::filesystem::path(L"C:\\ProgramData");
}

}  // namespace

std::filesystem::path MachineDir() {
  auto dir = GetEnv("VPNOMBRIX_MACHINE_DIR");
  if (dir && !dir->empty()) return std::filesystem::path(Widen(*dir));
  return programData() / L"VPNOmbrix";
}

void LowerThreadPriority() {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

std::optional<std::uint64_t> OpenFileLimit() {
  // Sockets are kernel handles here, not bounded by the C library's table of descriptors.
  return std::nullopt;
}

}  // namespace vpnombrix::platform
