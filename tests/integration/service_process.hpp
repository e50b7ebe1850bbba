#pragma once
// vpnombrix-service as built, run in a temporary root: the binary copied to <root>/bin beside
// the development deployment.json, the machine folder, ProgramData and TMPDIR in the root, and
// the service listening on its fixed port 14245. The integration test programs share it.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_client.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::testing {

inline constexpr unsigned short kServicePort = 14245;

// A program run with its standard output and standard error collected as they come; killed
// at the end unless it was waited for.
class CollectedProcess {
 public:
  // Starts program with args in the current environment; what names it in the failure.
  CollectedProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                   const std::string& what) {
    auto started = platform::Child::Start(program.string(), args, {});
    if (!started) {
      throw std::runtime_error("cannot start " + what + ": " + started.error().message());
    }
    child_ = std::move(*started);
    for (auto stream : {platform::Child::Stream::Output, platform::Child::Stream::Error}) {
      readers_.emplace_back([this, stream] {
        char buffer[4096];
        while (auto n = child_->Read(stream, buffer, sizeof buffer)) {
          if (*n == 0) break;
          std::lock_guard lock(mutex_);
          (stream == platform::Child::Stream::Error ? err_ : out_).append(buffer, *n);
        }
      });
    }
  }
  CollectedProcess(const CollectedProcess&) = delete;
  CollectedProcess& operator=(const CollectedProcess&) = delete;

  ~CollectedProcess() {
    if (!exited_) {
      child_->Kill();
      Wait();
    }
    JoinReaders();
  }

  std::string Out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  void Signal(int number) { ::kill(static_cast<pid_t>(child_->Pid()), number); }
  // The exit status, once the program has ended.
  int Wait() {
    if (!exited_) {
      status_ = child_->Wait();
      exited_ = true;
    }
    return status_;
  }
  bool Exited() const { return exited_; }
  // Waits until both output streams are closed, so that Out and Err hold all of them.
  void JoinReaders() {
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
  }

 private:
  std::unique_ptr<platform::Child> child_;
  std::vector<std::thread> readers_;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  bool exited_ = false;
  int status_ = -1;
};

// The program in its temporary root, with its standard error collected.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> args = {"-dev"},
                          std::vector<std::pair<std::string, std::string>> env = {},
                          std::function<void(const std::filesystem::path& root)> prepare = {}) {
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "machine");
    std::filesystem::create_directories(root_ / "programdata" / "VPNOmbrix");
    std::filesystem::create_directories(root_ / "tmp");
    std::filesystem::copy_file(VPNOMBRIX_SERVICE_PROGRAM, root_ / "bin" / "vpnombrix-service");
    nlohmann::json deployment = nlohmann::json::parse(ReadFile(VPNOMBRIX_DEVELOPMENT_SETTINGS));
    WriteFile(root_ / "bin" / "deployment.json", deployment.dump(2));
    if (prepare) prepare(root_.Path());
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    scoped.push_back(
        std::make_unique<ScopedEnv>("VPNOMBRIX_MACHINE_DIR", (root_ / "machine").string()));
    scoped.push_back(std::make_unique<ScopedEnv>("ProgramData", (root_ / "programdata").string()));
    scoped.push_back(std::make_unique<ScopedEnv>("TMPDIR", (root_ / "tmp").string()));
    for (auto& [name, value] : env) scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    process_.emplace(root_ / "bin" / "vpnombrix-service", args, "the service");
  }

  const std::filesystem::path& Root() const { return root_.Path(); }
  std::string Key() const { return ReadFile(root_ / "dev" / "auth"); }
  std::string Log() const {
    std::error_code ec;
    if (!std::filesystem::exists(root_ / "dev" / "log" / "vpnombrix.log", ec)) return {};
    return ReadFile(root_ / "dev" / "log" / "vpnombrix.log");
  }
  std::string Stderr() const { return process_->Err(); }
  // After Wait: all that the program wrote to standard error, up to its very end (the
  // sanitizers' reports at exit included).
  std::string StderrAtExit() {
    Wait();
    process_->JoinReaders();
    return Stderr();
  }
  bool Listening() const { return Connection::TryConnect(kServicePort).has_value(); }
  bool WaitListening() const {
    return WaitUntil([&] {
      auto fd = Connection::TryConnect(kServicePort);
      if (fd) ::close(*fd);
      return fd.has_value();
    });
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  bool WaitLog(const std::string& text) const {
    return WaitUntil([&] { return LogHas(text); });
  }
  void Signal(int number) { process_->Signal(number); }
  int Wait() { return process_->Wait(); }
  bool Exited() const { return process_->Exited(); }

 private:
  TempDir root_;
  std::optional<CollectedProcess> process_;
};

}  // namespace vpnombrix::testing
