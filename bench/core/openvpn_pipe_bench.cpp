// The whole path of an OpenVPN output line: a child process started by Profile::Start prints
// lines carrying its CLOCK_MONOTONIC time, and an event bus listener takes the "output" events
// they become (pipe, reader, relay, parseLine, bus). Reports the latency of paced lines (p50,
// p99, max) and the rate of a burst, first for the same child read straight from its pipe by
// one thread (the floor that the service's path is compared with), then through the service.
//
//   openvpn_pipe_bench [paced-lines] [burst-lines]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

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

// What one pass saw: paced latencies and the burst's rate.
struct Figures {
  std::vector<double> latencies;
  int burstSeen = 0;
  long long burstFirst = 0;
  long long burstLast = 0;

  // One line, received at received; true once the "done" line came.
  bool Take(const std::string& line, long long received) {
    char kind[16] = {};
    long long index = 0;
    long long sent = 0;
    if (std::sscanf(line.c_str(), "%15s %lld %lld", kind, &index, &sent) != 3) return false;
    const std::string what = kind;
    if (what == "paced") {
      latencies.push_back(static_cast<double>(received - sent) / 1000.0);
    } else if (what == "burst") {
      if (burstSeen++ == 0) burstFirst = sent;
      burstLast = received;
    } else if (what == "done") {
      return true;
    }
    return false;
  }

  void Print(const char* name) {
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
      return latencies.empty() ? 0.0
                               : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
    };
    std::cout << fmt::format(
        "{}: paced lines: {}  latency: p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us\n", name,
        latencies.size(), at(0.5), at(0.99), latencies.empty() ? 0.0 : latencies.back());
    const double seconds = static_cast<double>(burstLast - burstFirst) / 1e9;
    std::cout << fmt::format("{}: burst lines: {}  in {:.3f} s: {:.0f} lines/s\n", name,
                             burstSeen, seconds, seconds > 0 ? burstSeen / seconds : 0.0);
  }
};

// The child's lines read by this thread straight from a pipe, one read per line as it comes.
Figures Direct(const fs::path& script) {
  Figures figures;
  std::FILE* child = ::popen(script.c_str(), "r");
  if (child == nullptr) return figures;
  std::setvbuf(child, nullptr, _IONBF, 0);
  const int fd = ::fileno(child);
  std::string pending;
  char buffer[4096];
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    const long long received = nowNs();
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; !done && (end = pending.find('\n', start)) != std::string::npos;
         start = end + 1) {
      done = figures.Take(pending.substr(start, end - start), received);
    }
    pending.erase(0, start);
  }
  // The script waits to be killed once it is done.
  std::system(fmt::format("pkill -f '{}' >/dev/null 2>&1", script.string()).c_str());
  ::pclose(child);
  return figures;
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

  Direct(root / "openvpn" / "openvpn.exe").Print("straight from the pipe");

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

  Figures service;
  bool done = false;
  while (!done) {
    auto event = listener->Receive();
    if (!event) break;
    if ((*event)->Type != "output") continue;
    const long long received = nowNs();
    done = service.Take((*event)->Data.ToJson().at("output").get<std::string>(), received);
  }
  (void)vpn->Stop(false);
  tasks->Wait(std::chrono::seconds(10));
  listener->Close();
  fs::remove_all(root);
  service.Print("through the service (line -> output event)");
  return 0;
}
