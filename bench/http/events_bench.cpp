// Event stream latency: the time from publishing an event on the bus to its arrival at each
// WebSocket client of GET "/events", with 1, 10 and 100 clients on loopback. The control API is
// served as the service serves it; the clients share one I/O thread of their own (Beast's
// client). Each round publishes one event and waits until every client has it, then pauses
// briefly, so the figures are latencies rather than queueing under a flood.
//
// Usage: events_bench [rounds per client count, default 2000]. Prints p50, p99 and the maximum
// per client count, and the CPU time of the whole process (server, clients and publisher
// together) per delivery. A plain program, never run by CTest.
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: events_bench [rounds]\n");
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
  auto services = testing::NewServices(utils::Locations::Make(false), settings::Timings{},
                                       std::make_shared<const settings::Deployment>(), tasks);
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
  std::printf("GET /events: publish-to-client latency, %d rounds per client count\n", rounds);
  for (int clients : {1, 10, 100}) measure(server.Port(), target, tasks, clients, rounds);

  server.Close();
  serving.join();
  (void)tasks->Wait(60s);
  std::filesystem::remove_all(machine);
  return 0;
}
