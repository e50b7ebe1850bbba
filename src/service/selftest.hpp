#pragma once
// The start-up self-test.

#include "settings/settings.hpp"
#include "tasks/task_group.hpp"

namespace vpnombrix::service {

// Checks for a Windows tool and connects to the deployment's self-test addresses, logging one
// line per check. Runs once as a task of its own; a stop requested of tasks ends it before its
// next address.
void testThings(const settings::Deployment& deployment, const tasks::TaskGroup& tasks);

}  // namespace vpnombrix::service
