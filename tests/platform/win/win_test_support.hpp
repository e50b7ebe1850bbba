#pragma once
// Small helpers of the Windows backend's tests.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "platform/system.hpp"

namespace vpnombrix::platform::wintest {

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = platform::TempDir() / ("vpnombrix-wintest-" + std::to_string(random()) + "-" +
                                   std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::wstring& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nothing, removes) an environment variable for the life of the object.
class EnvOverride {
 public:
  EnvOverride(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), old_(platform::GetEnv(name_)) {
    if (value) {
      platform::SetEnv(name_, *value);
    } else {
      platform::UnsetEnv(name_);
    }
  }
  ~EnvOverride() {
    if (old_) {
      platform::SetEnv(name_, *old_);
    } else {
      platform::UnsetEnv(name_);
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whether the tests run under Wine, which stands in for Windows in a few things only.
inline bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The helper program beside the test program (test_child.cpp).
inline std::string ChildProgram() {
  return (platform::ExecutableDir() / L"test_child.exe").string();
}

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

inline std::string ReadAll(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string content;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
  ::CloseHandle(file);
  return content;
}

inline void WriteAll(const std::filesystem::path& path, const std::string& content) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  ::CloseHandle(file);
}

}  // namespace vpnombrix::platform::wintest
