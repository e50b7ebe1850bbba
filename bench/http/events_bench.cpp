// Event stream latency: the time from publishing an event on the bus to its arrival at each
// WebSocket client of GET "/events", with 1, 10 and 100 clients on loopback. The control API is
// served as the service serves it; the clients share one I/O thread of their own (Beast's
// client). Each round publishes one event and waits until every client has it, then pauses
// briefly, so the figures are latencies rather than queueing under a flood.
//
// Usage: events_bench [rounds per client count, default 2000]. Prints p50, p99 and the maximum
// per client count, and the CPU time of the whole process (server, clients and publisher
// together) per delivery.
//
// events_bench openvpn [paced lines, default 2000] measures the whole path of an OpenVPN line
// instead: a profile started as the VPN routes start it runs a stand-in OpenVPN that prints
// lines carrying their monotonic time; each becomes an "output" event (pipe, reader, queue,
// pump, output rules, bus) that one WebSocket client receives. Prints p50, p99 and the maximum
// of line -> "output" message.
//
// A plain program, never run by CTest.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/register.hpp"
#include "api/services_fixture.hpp"
#include "api/ws_client.hpp"
#include "auth/auth.hpp"
#include "event/event.hpp"
#include "http/access.hpp"
#include "logger/logger.hpp"
#include "profile/profile.hpp"
#include "profile/registry.hpp"
#include "../support/fake_openvpn.hpp"

namespace {

using namespace vpnombrix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the clients have received of the current round.
struct Round {
  std::mutex mutex;
  std::condition_variable done;
  int number = -1;
  Clock::time_point published;
  int received = 0;
  std::vector<double> micros;
};

// The round number of a benchmark event ({"n": round}), or -1 for any other message.
int roundOf(const std::string& text) {
  constexpr std::string_view kMark = R"("type":"bench","data":{"n":)";
  auto at = text.find(kMark);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + kMark.size());
}

// CPU time of the whole process (server, clients, publisher) so far, in microseconds.
double cpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

double percentile(std::vector<double>& values, double p) {
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void measure(unsigned short port, const std::string& target,
             const std::shared_ptr<tasks::TaskGroup>& tasks, int clients, int rounds) {
  Round round;
  testing::ClientLoop loop;
  std::vector<std::unique_ptr<testing::WsClient>> connected;
  for (int i = 0; i < clients; ++i) {
    connected.push_back(std::make_unique<testing::WsClient>(
        loop, port, target, [&round, clients](const std::string& text) {
          int n = roundOf(text);
          if (n < 0) return;
          auto now = Clock::now();
          std::lock_guard lock(round.mutex);
          if (n != round.number) return;
          round.micros.push_back(
              std::chrono::duration<double, std::micro>(now - round.published).count());
          if (++round.received == clients) round.done.notify_all();
        }));
  }
  // The greetings and their location lookups settle first.
  while (event::ListenerCount() < static_cast<std::size_t>(clients))
    std::this_thread::sleep_for(1ms);
  (void)tasks->Wait(60s);
  std::this_thread::sleep_for(200ms);

  const double cpuBefore = cpuMicros();
  std::vector<double> all;
  all.reserve(static_cast<std::size_t>(clients) * static_cast<std::size_t>(rounds));
  for (int n = 0; n < rounds; ++n) {
    {
      std::lock_guard lock(round.mutex);
      round.number = n;
      round.received = 0;
      round.micros.clear();
      round.published = Clock::now();
    }
    event::Publish("bench", event::Json{{"n", n}});
    std::unique_lock lock(round.mutex);
    if (!round.done.wait_for(lock, 10s, [&] { return round.received == clients; })) {
      std::fprintf(stderr, "round %d: only %d of %d clients received the event\n", n,
                   round.received, clients);
      std::exit(1);
    }
    all.insert(all.end(), round.micros.begin(), round.micros.end());
    lock.unlock();
    std::this_thread::sleep_for(1ms);
  }
  const double cpu = (cpuMicros() - cpuBefore) / static_cast<double>(all.size());
  const double p50 = percentile(all, 0.50);
  const double p99 = percentile(all, 0.99);
  std::printf(
      "%4d client(s): %6zu deliveries  p50 %7.1f us  p99 %7.1f us  max %8.1f us  CPU %5.1f us "
      "per delivery\n",
      clients, all.size(), p50, p99, all.back(), cpu);
}

// The "output" messages of the stand-in OpenVPN's paced lines, as one client receives them.
int measureOpenVPN(unsigned short port, const std::string& target,
                   const std::shared_ptr<api::Services>& services, const std::filesystem::path& root,
                   int paced) {
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<double> micros;
  bool done = false;
  testing::ClientLoop loop;
  testing::WsClient client(loop, port, target, [&](const std::string& text) {
    const auto received = Clock::now();
    constexpr std::string_view kMark = R"("output":")";
    auto at = text.find(kMark);
    if (text.find(R"("type":"output")") == std::string::npos || at == std::string::npos) return;
    char kind[16] = {};
    long long index = 0;
    long long sent = 0;
    if (std::sscanf(text.c_str() + at + kMark.size(), "%15s %lld %lld", kind, &index, &sent) != 3)
      return;
    std::lock_guard lock(mutex);
    if (std::string_view(kind) == "paced") {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(received.time_since_epoch());
      micros.push_back(static_cast<double>(ns.count() - sent) / 1000.0);
    } else if (std::string_view(kind) == "done") {
      done = true;
      finished.notify_all();
    }
  });
  while (event::ListenerCount() < 1) std::this_thread::sleep_for(1ms);

  ::setenv("BENCH_PACED", std::to_string(paced).c_str(), 1);
  ::setenv("BENCH_BURST", "0", 1);
  std::filesystem::create_directories(root / "openvpn");
  {
    std::FILE* script = std::fopen((root / "openvpn" / "openvpn.exe").c_str(), "w");
    std::fputs(bench::kFakeOpenVPN, script);
    std::fclose(script);
  }
  std::filesystem::permissions(root / "openvpn" / "openvpn.exe", std::filesystem::perms::owner_all);
  auto vpn = profile::Profile::New(services->Profiles(),
                                   {.Id = "bench", .DataUDP = "client\nremote 127.0.0.1 1194\n",
                                    .PreferredProtocol = "udp"});
  vpn->Init();
  if (auto started = vpn->Start(false); !started) {
    std::fprintf(stderr, "start failed: %s\n", errortypes::ErrorText(*started.error()).c_str());
    return 1;
  }
  {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, 120s, [&] { return done; })) {
      std::fprintf(stderr, "the stand-in's lines did not all arrive\n");
      return 1;
    }
  }
  (void)vpn->Stop(false);
  if (micros.empty()) return 1;
  const double p50 = percentile(micros, 0.50);
  const double p99 = percentile(micros, 0.99);
  std::printf("OpenVPN line -> \"output\" message over /events: %zu lines  p50 %.1f us  p99 %.1f us"
              "  max %.1f us\n",
              micros.size(), p50, p99, micros.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool openvpn = argc > 1 && std::string_view(argv[1]) == "openvpn";
  const int rounds = argc > (openvpn ? 2 : 1) ? std::atoi(argv[openvpn ? 2 : 1]) : 2000;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: events_bench [rounds] | events_bench openvpn [lines]\n");
    return 2;
  }
  logger::ClearHooks();
  logger::SetOutput(nullptr);

  // The access key lives in the machine folder: a fresh one for this run.
  char machineTemplate[] = "/tmp/events-bench-XXXXXX";
  const std::filesystem::path machine = ::mkdtemp(machineTemplate);
  ::setenv("VPNOMBRIX_MACHINE_DIR", machine.c_str(), 1);
  ::setenv("ProgramData", machine.c_str(), 1);

  // No provider: every location lookup fails at once without leaving the machine.
  auto tasks = tasks::TaskGroup::Make();
  // The stand-in OpenVPN runs from the install root of these locations; no stray OpenVPN is
  // killed and no DNS cache flushed.
  const auto locations = utils::Locations(false, machine, machine / "data");
  auto services = testing::NewServices(
      locations, settings::Timings{}, std::make_shared<const settings::Deployment>(), tasks,
      {.KillStray = [] {}, .ClearDNSCache = [] {}});
  if (!auth::Init(services->Locations())) {
    std::fprintf(stderr, "no access key\n");
    return 1;
  }
  auto router = std::make_shared<http::Router>();
  api::Register(*router, *services);
  http::ServerOptions options;
  options.port = 0;
  options.admit = http::Authorized;
  options.tasks.group = tasks;
  api::PlanRequests(options, router);
  http::Server server(options, [router](http::Context& ctx) { router->Serve(ctx); });
  if (!server.Listen()) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::thread serving([&server] { (void)server.Serve(); });

  const std::string target = "/events?key=" + auth::Key();
  int status = 0;
  if (openvpn) {
    status = measureOpenVPN(server.Port(), target, services, machine, rounds);
  } else {
    std::printf("GET /events: publish-to-client latency, %d rounds per client count\n", rounds);
    for (int clients : {1, 10, 100}) measure(server.Port(), target, tasks, clients, rounds);
  }

  server.Close();
  serving.join();
  (void)tasks->Wait(60s);
  std::filesystem::remove_all(machine);
  return status;
}
