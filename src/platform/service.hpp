#pragma once
// The service wrapper: runs a program as a registered Windows service, or, on this backend,
// in the foreground ("interactive") with its logger on the console.

#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace vpnombrix::platform {

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string description;
};

// What the service control manager drives. Start and Stop must return quickly.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual std::error_code Start() = 0;
  virtual std::error_code Stop() = 0;
};

// The wrapper's own logger (the Windows event log as a service, the console interactively).
class ServiceLogger {
 public:
  virtual ~ServiceLogger() = default;
  virtual void Error(const std::string& text) = 0;
  virtual void Info(const std::string& text) = 0;
};

class ServiceWrapper {
 public:
  virtual ~ServiceWrapper() = default;
  // Blocks for the life of the service: calls Start, waits until the service is asked to stop
  // (interactively: an interrupt or terminate signal), calls Stop and returns.
  virtual std::error_code Run() = 0;
  virtual ServiceLogger& Logger() = 0;
  virtual bool Interactive() const = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<ServiceWrapper>, std::error_code> NewServiceWrapper(
    const ServiceConfig& config, ServiceProgram& program);

}  // namespace vpnombrix::platform
