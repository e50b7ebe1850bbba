#include "netreset/netreset.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "command/command.hpp"
#include "logger/logger.hpp"
#include "logger/panic.hpp"

namespace vpnombrix::netreset {
namespace {

std::mutex networkResetLock;
std::atomic<std::chrono::milliseconds::rep> flushInterval{kFlushInterval.count()};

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

void ClearDNSCache() {
  FlushDns();
  std::thread([] {
    logger::Guarded("utils: Panic", [] {
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(flushInterval.load()));
        FlushDns();
      }
    });
  }).detach();
}

void SetFlushIntervalForTesting(std::chrono::milliseconds interval) {
  flushInterval.store(interval.count());
}

}  // namespace vpnombrix::netreset
