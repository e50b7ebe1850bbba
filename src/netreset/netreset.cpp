#include "netreset/netreset.hpp"

#include <mutex>

#include "command/command.hpp"
#include "logger/logger.hpp"

namespace vpnombrix::netreset {
namespace {

std::mutex networkResetLock;

// How many flushes follow the first one, each after a pause.
constexpr int kFurtherFlushes = 3;

void FlushDns() {
  command::Command("ipconfig", {"/flushdns"}).Run();
}

}  // namespace

void ResetNetworking() {
  logger::Info("utils: Reseting networking");
  std::lock_guard lock(networkResetLock);
  // Output, exit status and start failures of the tools are of no interest here.
  command::Command("netsh", {"interface", "ip", "delete", "destinationcache"}).Run();
  command::Command("ipconfig", {"/release"}).Run();
  command::Command("ipconfig", {"/renew"}).Run();
  command::Command("arp", {"-d", "*"}).Run();
  command::Command("nbtstat", {"-R"}).Run();
  command::Command("nbtstat", {"-RR"}).Run();
  command::Command("ipconfig", {"/flushdns"}).Run();
  command::Command("ipconfig", {"/registerdns"}).Run();
}

void ClearDNSCache(tasks::TaskGroup& group, std::chrono::milliseconds interval) {
  FlushDns();
  group.Spawn("utils: Panic", [&group, interval] {
    for (int i = 0; i < kFurtherFlushes; ++i) {
      // The group is held by this task's thread for as long as the task runs.
      if (!group.SleepUnlessStopping(interval)) return;
      FlushDns();
    }
  });
}

}  // namespace vpnombrix::netreset
