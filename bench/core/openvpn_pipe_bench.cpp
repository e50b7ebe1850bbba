// The whole path of an OpenVPN output line: a child process started by Profile::Start prints
// lines carrying its CLOCK_MONOTONIC time, and an event bus listener takes the "output" events
// they become (pipe, reader, queue, pump, parseLine, bus). Reports the latency of paced lines
// (p50, p99, max) and the rate of a burst.
//
//   openvpn_pipe_bench [paced-lines] [burst-lines]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "event/event.hpp"
#include "logger/logger.hpp"
#include "profile/registry.hpp"
#include "../support/fake_openvpn.hpp"

namespace {

using namespace vpnombrix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const int paced = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 50000;
  logger::ClearHooks();
  logger::SetOutput(nullptr);
  logger::SetLevel(logger::Level::Info);

  const fs::path root = fs::temp_directory_path() / fmt::format("openvpn-bench-{}", ::getpid());
  fs::create_directories(root / "openvpn");
  {
    std::ofstream script(root / "openvpn" / "openvpn.exe");
    script << vpnombrix::bench::kFakeOpenVPN;
  }
  fs::permissions(root / "openvpn" / "openvpn.exe", fs::perms::owner_all);
  ::setenv("BENCH_PACED", std::to_string(paced).c_str(), 1);
  ::setenv("BENCH_BURST", std::to_string(burst).c_str(), 1);

  auto tasks = tasks::TaskGroup::Make();
  auto registry =
      profile::Profiles::New(utils::Locations(false, root, root / "data"),
                             {.KillStray = [] {}, .ClearDNSCache = [] {}, .tasks = tasks});
  auto listener = event::NewListener();
  listener->Listen();

  auto vpn = profile::Profile::New(
      registry, {.Id = "bench", .DataUDP = "client\nremote 127.0.0.1 1194\n",
                 .PreferredProtocol = "udp"});
  vpn->Init();
  if (auto started = vpn->Start(false); !started) {
    std::cerr << "start failed: " << errortypes::ErrorText(*started.error()) << "\n";
    return 1;
  }

  std::vector<double> latencies;
  long long burstFirst = 0;
  long long burstLast = 0;
  int burstSeen = 0;
  bool done = false;
  while (!done) {
    auto event = listener->Receive();
    if (!event) break;
    if ((*event)->Type != "output") continue;
    const long long received = nowNs();
    const std::string line = (*event)->Data.ToJson().at("output").get<std::string>();
    char kind[16] = {};
    long long index = 0;
    long long sent = 0;
    if (std::sscanf(line.c_str(), "%15s %lld %lld", kind, &index, &sent) != 3) continue;
    const std::string what = kind;
    if (what == "paced") {
      latencies.push_back(static_cast<double>(received - sent) / 1000.0);
    } else if (what == "burst") {
      if (burstSeen++ == 0) burstFirst = sent;
      burstLast = received;
    } else if (what == "done") {
      done = true;
    }
  }
  (void)vpn->Stop(false);
  tasks->Wait(std::chrono::seconds(10));
  listener->Close();
  fs::remove_all(root);

  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  };
  std::cout << fmt::format("paced lines: {}  latency line -> output event: p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us\n",
                           latencies.size(), at(0.5), at(0.99), latencies.empty() ? 0.0 : latencies.back());
  const double seconds = static_cast<double>(burstLast - burstFirst) / 1e9;
  std::cout << fmt::format("burst lines: {}  in {:.3f} s: {:.0f} lines/s\n", burstSeen, seconds,
                           seconds > 0 ? burstSeen / seconds : 0.0);
  return 0;
}
