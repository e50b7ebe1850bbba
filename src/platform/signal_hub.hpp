#pragma once
// The one place where a backend hands a received interrupt or terminate to the subscriptions
// (internal to the platform layer; the subscriptions themselves are in signals.cpp).
#include "platform/signals.hpp"

namespace vpnombrix::platform::detail {

// Queues signal for every subscription that has room and wakes its waiters. Safe from any
// thread, also while the process exits.
void DeliverSignal(Signal signal);

}  // namespace vpnombrix::platform::detail
