// Interrupt and terminate on Windows: the console control handler (Ctrl+C, Ctrl+Break, the
// console window closed, log-off or shutdown of an interactive run) and the service wrapper's
// stop request are fanned out to the subscribers.
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/signal_hub.hpp"
#include "platform/signals.hpp"
#include "platform/win/signals_win.hpp"

namespace vpnombrix::platform {

namespace {

std::atomic<bool> runningAsService{false};

// How long the handler holds on for the events after which Windows ends the process as soon
// as the handler returns (the console closed, log-off, shutdown): the orderly stop on the
// other threads ends the process first, or Windows' own limit (about 5 s) does.
constexpr DWORD kHoldForExit = 10000;

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      win::DeliverSignal(Signal::Interrupt);
      return TRUE;
    case CTRL_BREAK_EVENT:
      win::DeliverSignal(Signal::Terminate);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Handled, so that the default handler does not end the service.
      if (runningAsService) return TRUE;
      [[fallthrough]];
    case CTRL_CLOSE_EVENT:
      win::DeliverSignal(Signal::Terminate);
      ::Sleep(kHoldForExit);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

namespace win {

void DeliverSignal(Signal signal) {
  detail::DeliverSignal(signal);
}

void SetRunningAsService(bool service) {
  runningAsService = service;
}

}  // namespace win

void InstallSignalHandling() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(consoleHandler, TRUE); });
}

}  // namespace vpnombrix::platform
