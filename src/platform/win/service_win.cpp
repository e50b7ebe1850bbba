// The service wrapper on the service control manager.
//
// A process that the service control manager started has services.exe for its parent. Only
// then does Run start the control dispatcher (StartServiceCtrlDispatcherW), on a thread of its
// own; otherwise, or when the dispatcher fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// after all, the program runs interactively, as on POSIX: Start, wait for an interrupt or
// terminate signal (the console control handler), Stop. (Windows' dispatcher fails at once
// outside a service; Wine's waits for good on the control pipe of whichever service started
// last, so it is not asked.)
//
// As a service: START_PENDING, Start, RUNNING; a stop or shutdown control then reports
// STOP_PENDING, delivers Terminate to the signal subscriptions (the same orderly stop path as a
// terminate signal on POSIX), calls Stop and lets Run return, so that the caller can wait for
// its shutdown to finish. The service stays STOP_PENDING (its check point advancing) until the
// wrapper is destroyed, which reports STOPPED: the process ends right after that.
//
// The wrapper's own logger writes to the Windows event log as a service (event source = the
// service name; information events with id 1, errors with id 3) and to the console otherwise.
#include <windows.h>
// The process list, after windows.h.
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/service.hpp"
#include "platform/signals.hpp"
#include "platform/win/signals_win.hpp"
#include "platform/win/win_util.hpp"

namespace vpnombrix::platform {
using win::Widen;
namespace {

constexpr WORD kInfoEvent = 1;
constexpr WORD kErrorEvent = 3;
// Wait hints: how long the service control manager is told to wait for the next report.
constexpr DWORD kStartHint = 10000;
constexpr DWORD kStopHint = 5000;
// How often a stopping service reports that it is still stopping.
constexpr auto kStopReportInterval = std::chrono::seconds(1);
// How long the destructor waits for the dispatcher to return after STOPPED.
constexpr auto kDispatcherExitWait = std::chrono::seconds(5);

void writeConsole(const char* level, const std::string& text) {
  const std::string line = std::string(level) + ": " + text + "\n";
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err != nullptr && err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    const std::wstring wide = Widen(line);
    DWORD written = 0;
    ::WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Whether the parent of this process is the service control manager (services.exe).
bool startedByServiceManager() {
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  bool parentFound = false;
  std::wstring parentName;
  // Two passes at most: the own entry may come after the parent's.
  for (int pass = 0; pass < 2 && !parentFound; ++pass) {
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
         more = ::Process32NextW(snapshot.Get(), &entry)) {
      if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
      if (parent != 0 && entry.th32ProcessID == parent) {
        parentName = entry.szExeFile;
        parentFound = true;
        break;
      }
    }
  }
  return parentFound && ::lstrcmpiW(parentName.c_str(), L"services.exe") == 0;
}

// The event log as a service, the console interactively.
class WrapperLogger final : public ServiceLogger {
 public:
  WrapperLogger(std::wstring source, const std::atomic<bool>& service)
      : source_(std::move(source)), service_(service) {}
  ~WrapperLogger() override {
    if (eventSource_ != nullptr) ::DeregisterEventSource(eventSource_);
  }
  WrapperLogger(const WrapperLogger&) = delete;
  WrapperLogger& operator=(const WrapperLogger&) = delete;

  void Error(const std::string& text) override { write(EVENTLOG_ERROR_TYPE, kErrorEvent, "ERROR", text); }
  void Info(const std::string& text) override {
    write(EVENTLOG_INFORMATION_TYPE, kInfoEvent, "INFO", text);
  }

 private:
  void write(WORD type, WORD id, const char* level, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!service_) {
      writeConsole(level, text);
      return;
    }
    if (eventSource_ == nullptr) eventSource_ = ::RegisterEventSourceW(nullptr, source_.c_str());
    if (eventSource_ == nullptr) return;  // nowhere to write to
    const std::wstring wide = Widen(text);
    const wchar_t* strings[] = {wide.c_str()};
    ::ReportEventW(eventSource_, type, 0, id, nullptr, 1, 0, strings, nullptr);
  }

  std::wstring source_;
  const std::atomic<bool>& service_;
  std::mutex mutex_;
  HANDLE eventSource_ = nullptr;
};

class ServiceHost;
// The dispatcher calls ServiceMain without a context: the one wrapper of the process.
std::atomic<ServiceHost*> theHost{nullptr};

class ServiceHost final : public ServiceWrapper {
 public:
  ServiceHost(ServiceConfig config, ServiceProgram& program)
      : config_(std::move(config)),
        name_(Widen(config_.name)),
        program_(program),
        logger_(name_, service_) {}

  ~ServiceHost() override {
    if (dispatcher_.joinable()) {
      std::unique_lock lock(mutex_);
      released_ = true;
      changed_.notify_all();
      // The dispatcher returns once STOPPED is reported; the process ends next either way.
      if (changed_.wait_for(lock, kDispatcherExitWait, [&] { return dispatcherDone_; })) {
        lock.unlock();
        dispatcher_.join();
      } else {
        lock.unlock();
        dispatcher_.detach();
      }
    }
    ServiceHost* self = this;
    theHost.compare_exchange_strong(self, nullptr);
  }

  std::error_code Run() override {
    if (!startedByServiceManager()) return runInteractive();
    dispatcher_ = std::thread([this] {
      SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &ServiceHost::serviceMain}, {nullptr, nullptr}};
      const DWORD error = ::StartServiceCtrlDispatcherW(table) ? ERROR_SUCCESS : ::GetLastError();
      std::lock_guard lock(mutex_);
      dispatcherDone_ = true;
      dispatcherError_ = error;
      changed_.notify_all();
    });

    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return dispatcherDone_ || service_; });
    if (!service_) {
      const DWORD error = dispatcherError_;
      lock.unlock();
      dispatcher_.join();
      if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return runInteractive();
      return error == ERROR_SUCCESS ? std::error_code{} : win::Win32Error(error);
    }
    // A service: until it has stopped (or failed to start).
    changed_.wait(lock, [&] { return stopped_ || dispatcherDone_; });
    return result_;
  }

  ServiceLogger& Logger() override { return logger_; }
  bool Interactive() const override { return !service_; }

 private:
  std::error_code runInteractive() {
    // Subscribed before Start, so that a signal during start-up is not missed.
    SignalSubscription signals;
    if (auto error = program_.Start()) return error;
    signals.Wait();
    return program_.Stop();
  }

  static void WINAPI serviceMain(DWORD, LPWSTR*) {
    if (ServiceHost* host = theHost.load()) host->serve();
  }

  static DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID context) {
    auto* host = static_cast<ServiceHost*>(context);
    switch (code) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN: {
        std::lock_guard lock(host->mutex_);
        host->stopRequested_ = true;
        host->changed_.notify_all();
        return NO_ERROR;
      }
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // ServiceMain, on the dispatcher's thread for the service.
  void serve() {
    win::SetRunningAsService(true);
    statusHandle_ = ::RegisterServiceCtrlHandlerExW(name_.c_str(), &ServiceHost::control, this);
    {
      std::lock_guard lock(mutex_);
      service_ = true;
      if (statusHandle_ == nullptr) {
        result_ = win::LastError();
        stopped_ = true;
      }
      changed_.notify_all();
    }
    if (statusHandle_ == nullptr) return;

    report(SERVICE_START_PENDING, NO_ERROR, kStartHint);
    if (auto error = program_.Start()) {
      report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, static_cast<DWORD>(error.value()));
      std::lock_guard lock(mutex_);
      result_ = error;
      stopped_ = true;
      changed_.notify_all();
      return;
    }
    report(SERVICE_RUNNING);

    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopRequested_; });
    }
    report(SERVICE_STOP_PENDING, NO_ERROR, kStopHint);
    win::DeliverSignal(Signal::Terminate);
    std::error_code stopError = program_.Stop();

    std::unique_lock lock(mutex_);
    result_ = stopError;
    stopped_ = true;
    changed_.notify_all();
    // Still stopping while the caller waits for the program's shutdown; stopped when released.
    while (!changed_.wait_for(lock, kStopReportInterval, [&] { return released_; })) {
      lock.unlock();
      report(SERVICE_STOP_PENDING, NO_ERROR, kStopHint);
      lock.lock();
    }
    lock.unlock();
    report(SERVICE_STOPPED, stopError ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR, 0,
           static_cast<DWORD>(stopError.value()));
  }

  void report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0, DWORD specific = 0) {
    std::lock_guard lock(statusMutex_);
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status_.dwWin32ExitCode = exitCode;
    status_.dwServiceSpecificExitCode = specific;
    status_.dwWaitHint = waitHint;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    ::SetServiceStatus(statusHandle_, &status_);
  }

  ServiceConfig config_;
  std::wstring name_;
  ServiceProgram& program_;
  std::atomic<bool> service_{false};
  WrapperLogger logger_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool dispatcherDone_ = false;
  DWORD dispatcherError_ = ERROR_SUCCESS;
  bool stopRequested_ = false;
  bool stopped_ = false;
  bool released_ = false;
  std::error_code result_;
  std::thread dispatcher_;

  std::mutex statusMutex_;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  SERVICE_STATUS status_{};
};

}  // namespace

std::expected<std::unique_ptr<ServiceWrapper>, std::error_code> NewServiceWrapper(
    const ServiceConfig& config, ServiceProgram& program) {
  if (config.name.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto host = std::make_unique<ServiceHost>(config, program);
  ServiceHost* none = nullptr;
  // One service per process: the dispatcher's ServiceMain finds it here.
  if (!theHost.compare_exchange_strong(none, host.get())) {
    return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  }
  InstallSignalHandling();
  return host;
}

}  // namespace vpnombrix::platform
