// Interrupt and terminate signals: blocked in every thread, received by one watcher thread
// with sigwait and fanned out to the subscribers.
#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "platform/signal_hub.hpp"
#include "platform/signals.hpp"

namespace vpnombrix::platform {

void InstallSignalHandling() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that drops its connection must never end the process.
    signal(SIGPIPE, SIG_IGN);
    std::thread([set] {
      for (;;) {
        int number = 0;
        if (sigwait(&set, &number) != 0) continue;
        detail::DeliverSignal(number == SIGINT ? Signal::Interrupt : Signal::Terminate);
      }
    }).detach();
  });
}

}  // namespace vpnombrix::platform
