#pragma once
// What the service wrapper tells the signal layer (Windows backend only).
#include "platform/signals.hpp"

namespace vpnombrix::platform::win {

// Hands signal to every subscription, as the console control handler does: the service
// wrapper delivers Terminate when the service control manager asks the service to stop.
void DeliverSignal(Signal signal);

// Set while the process runs as a service. A service's console handler still receives the
// log-off of any user and the system's shutdown; the first is none of its business, and the
// second reaches it as a service control, so the console handler ignores both then.
void SetRunningAsService(bool service);

}  // namespace vpnombrix::platform::win
