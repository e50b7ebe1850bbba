// The whole path of an OpenVPN output line: a child process started by Profile::Start prints
// lines carrying its CLOCK_MONOTONIC time, and an event bus listener takes the "output" events
// they become (pipe, reader, relay, parseLine, bus). Reports the latency of paced lines (p50,
// p99, max) and the rate of a burst for the same child read straight from its pipe by one
// thread (the floor that the service's path is compared with) and through the service, in
// alternating rounds, then the medians and spread over the rounds and the ratios of the p50s.
// The service's path is timed to two ends: to the listener's wake-up, which the bus calls on
// the reading thread once the event is queued for the listener (one hand-over between threads,
// as for the pipe read directly), and to a consumer thread blocked in Receive (a second one).
//
//   openvpn_pipe_bench [paced-lines] [burst-lines] [rounds, 5]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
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

  double At(double q) {
    std::sort(latencies.begin(), latencies.end());
    return latencies.empty() ? 0.0
                             : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))];
  }
  double BurstRate() const {
    const double seconds = static_cast<double>(burstLast - burstFirst) / 1e9;
    return seconds > 0 ? burstSeen / seconds : 0.0;
  }

  void Print(const char* name) {
    std::cout << fmt::format(
        "  {}: paced lines: {}  latency: p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us; burst: "
        "{} lines, {:.0f} lines/s\n",
        name, latencies.size(), At(0.5), At(0.99), At(1.0),
        burstSeen, BurstRate());
  }
};

// "median [min..max]" of values.
std::string Spread(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  return fmt::format(fmt::runtime(std::string(format) + " [" + format + ".." + format + "]"),
                     values[values.size() / 2], values.front(), values.back());
}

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

// Where the service's path ends: on a consumer thread of the listener's own (blocking in
// Receive: the event is handed over between threads once more, as it is to any consumer), or
// at the listener's wake-up, which the bus calls on the publishing thread as soon as the event
// is queued for the listener (the line has become an event, and the listener has it).
enum class Until { ConsumerThread, WakeUp };

// The same child through the service: Profile::Start runs it, and a listener takes the
// "output" events of its lines.
Figures ThroughTheService(const std::shared_ptr<profile::Profiles>& registry,
                          const std::shared_ptr<tasks::TaskGroup>& tasks, int round, Until until) {
  Figures figures;
  auto listener = event::NewListener();
  // The "output" events taken; true once the "done" line came.
  auto take = [&figures](const event::EventPtr& event) {
    if (event->Type != "output") return false;
    const long long received = nowNs();
    return figures.Take(event->Data.ToJson().at("output").get<std::string>(), received);
  };
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  if (until == Until::WakeUp) {
    // Called on the reader's thread; the events are taken there and then.
    listener->SetWakeUp([&, weak = std::weak_ptr<event::Listener>(listener)] {
      auto self = weak.lock();
      if (!self) return;
      std::vector<event::EventPtr> events;
      if (!self->TakeAll(events)) return;
      bool last = false;
      for (const auto& e : events) last = take(e) || last;
      if (last) {
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
      }
    });
  }
  listener->Listen();
  auto vpn = profile::Profile::New(
      registry, {.Id = fmt::format("bench-{}-{}", round, static_cast<int>(until)),
                 .DataUDP = "client\nremote 127.0.0.1 1194\n", .PreferredProtocol = "udp"});
  vpn->Init();
  if (auto started = vpn->Start(false); !started) {
    std::cerr << "start failed: " << errortypes::ErrorText(*started.error()) << "\n";
    std::exit(1);
  }
  if (until == Until::WakeUp) {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
  } else {
    while (!done) {
      auto event = listener->Receive();
      if (!event) break;
      done = take(*event);
    }
  }
  (void)vpn->Stop(false);
  tasks->Wait(std::chrono::seconds(10));
  listener->Close();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int paced = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int burst = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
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

  std::vector<double> directP50, serviceP50, directP99, serviceP99, ratios, directRate, serviceRate;
  std::vector<double> queuedP50, queuedP99, queuedRate, queuedRatios;
  for (int round = 1; round <= rounds; ++round) {
    std::cout << "round " << round << ":\n";
    Figures direct = Direct(root / "openvpn" / "openvpn.exe");
    direct.Print("straight from the pipe                    ");
    Figures service = ThroughTheService(registry, tasks, round, Until::ConsumerThread);
    service.Print("through the service, to a consumer thread ");
    Figures queued = ThroughTheService(registry, tasks, round, Until::WakeUp);
    queued.Print("through the service, to the wake-up       ");
    directP50.push_back(direct.At(0.5));
    serviceP50.push_back(service.At(0.5));
    directP99.push_back(direct.At(0.99));
    serviceP99.push_back(service.At(0.99));
    directRate.push_back(direct.BurstRate());
    serviceRate.push_back(service.BurstRate());
    queuedP50.push_back(queued.At(0.5));
    queuedP99.push_back(queued.At(0.99));
    queuedRate.push_back(queued.BurstRate());
    if (direct.At(0.5) > 0) {
      ratios.push_back(service.At(0.5) / direct.At(0.5));
      queuedRatios.push_back(queued.At(0.5) / direct.At(0.5));
    }
  }
  fs::remove_all(root);
  std::cout << fmt::format("median [min..max] over {} rounds:\n", rounds)
            << "  straight from the pipe: p50 " << Spread(directP50, "{:.1f}") << " us, p99 "
            << Spread(directP99, "{:.1f}") << " us, burst " << Spread(directRate, "{:.0f}")
            << " lines/s\n"
            << "  service, to a consumer thread: p50 " << Spread(serviceP50, "{:.1f}") << " us, p99 "
            << Spread(serviceP99, "{:.1f}") << " us, burst " << Spread(serviceRate, "{:.0f}")
            << " lines/s\n"
            << "  service, to the wake-up:       p50 " << Spread(queuedP50, "{:.1f}") << " us, p99 "
            << Spread(queuedP99, "{:.1f}") << " us, burst " << Spread(queuedRate, "{:.0f}")
            << " lines/s\n"
            << "  p50 ratio to the pipe (same round): to a consumer thread "
            << Spread(ratios, "{:.2f}") << ", to the wake-up " << Spread(queuedRatios, "{:.2f}")
            << "\n";
  return 0;
}
