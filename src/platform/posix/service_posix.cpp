// POSIX service wrapper: the program runs in the foreground, as a Windows service does when it
// is started interactively, and its logger writes to the console.
#include <iostream>
#include <mutex>

#include "platform/service.hpp"
#include "platform/signals.hpp"

namespace vpnombrix::platform {
namespace {

class ConsoleLogger final : public ServiceLogger {
 public:
  void Error(const std::string& text) override { Write("ERROR", text); }
  void Info(const std::string& text) override { Write("INFO", text); }

 private:
  void Write(const char* level, const std::string& text) {
    std::lock_guard lock(mutex_);
    std::cerr << level << ": " << text << std::endl;
  }
  std::mutex mutex_;
};

class ForegroundWrapper final : public ServiceWrapper {
 public:
  ForegroundWrapper(ServiceConfig config, ServiceProgram& program)
      : config_(std::move(config)), program_(program) {}

  std::error_code Run() override {
    // Subscribe before Start so a signal that arrives during start-up is not missed.
    SignalSubscription signals;
    if (auto error = program_.Start()) return error;
    signals.Wait();
    return program_.Stop();
  }

  ServiceLogger& Logger() override { return logger_; }
  bool Interactive() const override { return true; }

 private:
  ServiceConfig config_;
  ServiceProgram& program_;
  ConsoleLogger logger_;
};

}  // namespace

std::expected<std::unique_ptr<ServiceWrapper>, std::error_code> NewServiceWrapper(
    const ServiceConfig& config, ServiceProgram& program) {
  if (config.name.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  InstallSignalHandling();
  return std::make_unique<ForegroundWrapper>(config, program);
}

}  // namespace vpnombrix::platform
