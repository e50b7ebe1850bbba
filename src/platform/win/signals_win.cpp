// Interrupt and terminate on Windows: the console control handler (Ctrl+C, Ctrl+Break, the
// console window closed, log-off or shutdown of an interactive run) and the service wrapper's
// stop request are fanned out to the subscribers.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/signals.hpp"
#include "platform/win/signals_win.hpp"

namespace vpnombrix::platform {

struct SignalSubscription::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Signal> pending;
  std::size_t capacity = 2;
};

namespace {

struct Hub {
  std::mutex mutex;
  std::set<std::shared_ptr<SignalSubscription::State>> subscribers;
};

Hub& theHub() {
  static Hub hub;
  return hub;
}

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
  std::lock_guard lock(theHub().mutex);
  for (const auto& state : theHub().subscribers) {
    std::lock_guard inner(state->mutex);
    if (state->pending.size() < state->capacity) state->pending.push_back(signal);
    state->cv.notify_all();
  }
}

void SetRunningAsService(bool service) {
  runningAsService = service;
}

}  // namespace win

void InstallSignalHandling() {
  static std::once_flag once;
  std::call_once(once, [] { ::SetConsoleCtrlHandler(consoleHandler, TRUE); });
}

SignalSubscription::SignalSubscription(std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  std::lock_guard lock(theHub().mutex);
  theHub().subscribers.insert(state_);
}

SignalSubscription::~SignalSubscription() {
  std::lock_guard lock(theHub().mutex);
  theHub().subscribers.erase(state_);
}

Signal SignalSubscription::Wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return !state_->pending.empty(); });
  Signal s = state_->pending.front();
  state_->pending.pop_front();
  return s;
}

std::optional<Signal> SignalSubscription::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait_for(lock, timeout, [&] { return !state_->pending.empty(); })) {
    return std::nullopt;
  }
  Signal s = state_->pending.front();
  state_->pending.pop_front();
  return s;
}

}  // namespace vpnombrix::platform
