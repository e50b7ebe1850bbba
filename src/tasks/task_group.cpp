#include "tasks/task_group.hpp"

#include <thread>

#include "logger/panic.hpp"

namespace vpnombrix::tasks {

void TaskGroup::Spawn(const char* panicMessage, std::function<void()> task) {
  begin();
  try {
    std::thread([self = shared_from_this(), panicMessage, task = std::move(task)]() mutable {
      logger::Guarded(panicMessage, task);
      // Whatever the task captured goes before it counts out.
      task = nullptr;
      self->end();
    }).detach();
  } catch (...) {
    end();
    throw;
  }
}

}  // namespace vpnombrix::tasks
