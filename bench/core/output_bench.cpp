// OpenVPN output rules: lines per second through parseLine with a bus listener draining the
// events on its own thread, and the latency from a line handed to parseLine until its
// "output" event reaches that listener (p50, p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "event/event.hpp"
#include "logger/logger.hpp"
#include "profile/registry.hpp"

// The benchmark hands lines to the output rules as the run's pump does.
struct vpnombrix::profile::RulesAccess {
  static void ParseLine(Profile& profile, std::string_view line) { profile.parseLine(line); }
};

namespace {

using namespace vpnombrix;
using Clock = std::chrono::steady_clock;

// Lines that match no rule: the bulk of a run's output.
const std::vector<std::string> kPlainLines{
    "OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4] [EPOLL] [PKCS11] [MH/PKTINFO]",
    "library versions: OpenSSL 3.0.11 19 Sep 2023, LZO 2.10",
    "TCP/UDP: Preserving recently used remote address: [AF_INET]127.0.0.1:1194",
    "UDP link local: (not bound)",
    "TLS: Initial packet from [AF_INET]127.0.0.1:1194, sid=8e3b1f2a 7c0d9e11",
    "VERIFY OK: depth=0, CN=server",
    "Data Channel: using negotiated cipher 'AES-256-GCM'",
    "TUN/TAP device tun0 opened",
};

// A connect as OpenVPN prints it, with the lines that set state and addresses (each of those
// publishes "update" and the summary event as well).
const std::vector<std::string> kConnectLines{
    "TCP/UDP: Preserving recently used remote address: [AF_INET]127.0.0.1:1194",
    "UDP link local: (not bound)",
    "UDP link remote: [AF_INET]127.0.0.1:1194",
    "TLS: Initial packet from [AF_INET]127.0.0.1:1194, sid=8e3b1f2a 7c0d9e11",
    "Outgoing Control Channel Authentication: Using 512 bit message hash 'SHA512'",
    "VERIFY OK: depth=0, CN=server",
    "TUN/TAP device tun0 opened",
    "/sbin/ip addr add dev tun0 10.8.0.6/24 broadcast 10.8.0.255",
};

struct Setup {
  Setup() {
    logger::ClearHooks();
    logger::SetOutput(nullptr);
    // No rule of these lines calls out; the DNS flush would run system tools.
    registry =
        profile::Profiles::New(utils::Locations(false, std::filesystem::temp_directory_path(),
                                                std::filesystem::temp_directory_path()),
                               {.ClearDNSCache = [] {}});
    vpn = profile::Profile::New(registry, {.Id = "bench",
                                           .PreferredProtocol = "udp",
                                           .TestingProtocol = "udp",
                                           .Status = "connecting"});
    vpn->Init();
    registry->Register(vpn);
    listener->Listen();
  }
  ~Setup() {
    listener->Close();
    logger::SetOutput(stderr);
  }
  std::shared_ptr<profile::Profiles> registry;
  profile::ProfilePtr vpn;
  std::shared_ptr<event::Listener> listener = event::NewListener();
};

// Throughput: lines through parseLine while a listener thread takes every event.
void BM_ParseLineThroughput(benchmark::State& state) {
  Setup setup;
  const auto& lines = state.range(0) == 0 ? kPlainLines : kConnectLines;
  std::atomic<long> received{0};
  std::thread consumer([&] {
    while (setup.listener->Receive()) received.fetch_add(1, std::memory_order_relaxed);
  });
  std::size_t next = 0;
  for (auto _ : state) {
    profile::RulesAccess::ParseLine(*setup.vpn, lines[next]);
    next = next + 1 == lines.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
  setup.listener->Close();
  consumer.join();
  state.counters["events_received"] = static_cast<double>(received.load());
  state.SetLabel(state.range(0) == 0 ? "plain lines" : "connect lines");
}
BENCHMARK(BM_ParseLineThroughput)->Arg(0)->Arg(1)->UseRealTime();

// Latency: a line handed to parseLine until the listener's thread has its "output" event.
void BM_LineToOutputEvent(benchmark::State& state) {
  Setup setup;
  std::atomic<long> outputs{0};
  std::thread consumer([&] {
    while (auto e = setup.listener->Receive()) {
      if ((*e)->Type == "output") outputs.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<double> micros;
  long expected = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    profile::RulesAccess::ParseLine(*setup.vpn, kConnectLines[next]);
    ++expected;
    while (outputs.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    next = next + 1 == kConnectLines.size() ? 0 : next + 1;
  }
  setup.listener->Close();
  consumer.join();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_LineToOutputEvent)->UseRealTime();

}  // namespace
