#pragma once
// Shared helpers of the tests: temporary folders, fake tools, waiting with a deadline.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/registry.hpp"

namespace vpnombrix::testing {

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

struct ToolCall {
  std::string name;
  std::vector<std::string> args;
  std::string cwd;
  long long startNs = 0;
  long long endNs = 0;
  long long pid = 0;
  // "name arg1 arg2 ..." for compact assertions.
  std::string Line() const;
};

// The certificate of a PEM file among the machine's trusted roots while the object lives: on
// POSIX named to OpenSSL through SSL_CERT_FILE (in place of the system's bundle); on Windows
// added to the local machine's "ROOT" store, which takes administrator rights, and which Wine
// keeps to the host's CA bundle.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::filesystem::path& pem);
  ~TrustedRoot();
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  // Why the certificate is not among the roots that the system's TLS clients read; empty when
  // it is.
  const std::string& Failure() const { return failure_; }

 private:
  std::string failure_;
#ifdef _WIN32
  void* store_ = nullptr;
  const void* added_ = nullptr;
#else
  ScopedEnv env_;
#endif
};

// A registry of the test's own, empty at first, in place of the machine's while the object lives.
// On POSIX the registry's folder tree is a fresh temporary folder (VPNOMBRIX_REGISTRY_DIR). On
// Windows a fresh key under the current user's "Software\VPNOmbrix Tests" stands in for
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER of this process (RegOverridePredefKey); its path is
// in VPNOMBRIX_TEST_REGISTRY, so that a test program started from here can take the same keys
// (RedirectRegistry).
class TestRegistry {
 public:
  TestRegistry();
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // Removes a key with everything under it.
  void DeleteKey(platform::registry::Hive hive, const std::string& path) const;

 private:
#ifdef _WIN32
  std::string key_;
  std::unique_ptr<ScopedEnv> env_;
#else
  TempDir dir_;
  ScopedEnv env_;
#endif
};

// In a program that a test started: on Windows, takes the test's registry named by
// VPNOMBRIX_TEST_REGISTRY for the rest of the process (nothing when it is not set); nothing on
// POSIX, where the registry's folder comes with the environment.
void RedirectRegistry();

// A folder of fake tools put first on PATH, with a script and the record of calls.
class FakeTools {
 public:
  FakeTools();
  // Installs the fake tool under name in the tools folder (or in dir when given); on Windows
  // under "<name>.exe" when name has no extension. Returns the program's path.
  std::filesystem::path Install(const std::string& name, const std::filesystem::path& dir = {});
  // Adds a rule for name (see fake_tool.cpp for its members).
  void Script(const std::string& name, nlohmann::json rule);
  std::vector<ToolCall> Calls() const;
  std::vector<std::string> CallLines() const;
  const std::filesystem::path& Dir() const { return tmp_.Path(); }
  std::filesystem::path BinDir() const { return tmp_.Path() / "bin"; }

 private:
  TempDir tmp_;
  nlohmann::json script_ = nlohmann::json::object();
  nlohmann::json names_ = nlohmann::json::object();  // Windows: installed file -> tool name
  ScopedEnv dirEnv_;
  ScopedEnv pathEnv_;
};

// Path of the built fake tool program.
std::filesystem::path FakeToolProgram();

// Whether the process of this id has ended (or never was).
bool ProcessGone(long long pid);

// Polls cond until it holds or the deadline passes; returns whether it held.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Plants a link at link that leads to target, as someone would who wants a write to go
// elsewhere. A symbolic link where this process may make one; on Windows, where that takes a
// privilege or developer mode (and Wine makes none), a hard link to target, which is made first
// as an empty file when missing: a write through either reaches target. Returns whether the
// link is a symbolic one; throws when no link can be made.
bool PlantLink(const std::filesystem::path& target, const std::filesystem::path& link);
// Plants a symbolic link only, which may lead nowhere; false when this process can make none
// (Windows without the privilege or developer mode, Wine).
bool PlantSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace vpnombrix::testing
