#pragma once
// Shared by the output rules (output.cpp) and the process lifecycle (lifecycle.cpp): the tasks
// of a registry's runs and event publishing.

#include <functional>
#include <memory>
#include <string>

#include "event/event.hpp"
#include "profile/profile.hpp"

namespace vpnombrix::profile {

class OutputContext;

namespace detail {

// Runs fn as a task of its own under the failure handler panicMessage, counted in context
// until it ends (WaitOutputTasks).
void Spawn(const std::shared_ptr<OutputContext>& context, std::function<void()> fn,
           const char* panicMessage = "profile: Panic");

// Publishes an event of type with data.
void Publish(std::string type, event::Payload data = {});

// The event data that refers to the live profile, turned into JSON when written.
event::Payload Live(const ProfilePtr& profile);

}  // namespace detail
}  // namespace vpnombrix::profile
