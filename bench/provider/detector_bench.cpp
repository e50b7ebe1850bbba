// One reachability run over a large server list, all on loopback: half of the addresses reach
// listeners that accept (the kernel completes the handshake), a quarter are closed ports
// (refused at once), and a quarter reach listeners whose backlog is full, so their handshake
// never completes and the probes run out their own time limit. Reports the wall time of each
// run, the most threads (sampled every 5 ms) and open descriptors (every 100 ms) seen while it
// ran, the peak resident memory, and what the list holds afterwards: per kind of address how
// many were measured, failed, or left unmeasured.
//
// The goals: a run of 2,000 addresses done within 3.5 s with at most 8 threads; a run of 20,000
// done well within the answer's 30 s write deadline with the descriptor limit as it is, and no
// accepting or closed address reported unreachable for want of a socket.
//
//   detector_bench [addresses=2000] [runs=3] [log=quiet|file] [limit=raise|keep]
//
// "file" logs as the service does (threshold debug, every entry into the log file, here in a
// temporary folder); "quiet" logs nothing. With "raise" the soft limit of open descriptors is
// raised to one socket per address when it is lower (the hard limit is not touched); with
// "keep" it stays as it is.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "provider/detector.hpp"
#include "utils/paths.hpp"

namespace {

using namespace vpnombrix;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in its own unit (kB for memory), -1 when missing.
long StatusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

long OpenDescriptors() {
  long count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count - 3;  // ".", ".." and the listing's own descriptor
}

sockaddr_in Loopback(const std::string& ip, unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  addr.sin_port = htons(port);
  return addr;
}

// A listener on a loopback address. Accepting: a backlog as large as the kernel allows, never
// drained, so the kernel completes every handshake. Silent: a backlog of one filled at once, so
// that later handshakes are dropped.
class Listener {
 public:
  Listener(const std::string& ip, bool silent) : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(ip, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, silent ? 0 : 4096) != 0) {
      std::perror(("listener on " + ip).c_str());
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (!silent) return;
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~Listener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string Address() const { return ip_ + ":" + std::to_string(port_); }

 private:
  std::string ip_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> fillers_;
};

// A port that nothing listens on: bound for a moment, then closed.
unsigned short ClosedPort(const std::string& ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(ip, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

enum Kind { kAccepting, kClosed, kSilent };
constexpr const char* kKindNames[] = {"accepting", "closed", "silent"};

struct Address {
  std::string text;
  Kind kind;
};

// Raises the soft limit of open descriptors to `needed` when it is lower.
void EnsureDescriptors(rlim_t needed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("descriptor limit: soft %llu, hard %llu, needed about %llu\n",
              static_cast<unsigned long long>(limit.rlim_cur),
              static_cast<unsigned long long>(limit.rlim_max),
              static_cast<unsigned long long>(needed));
  if (limit.rlim_cur >= needed) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    std::fprintf(stderr, "the hard limit of open descriptors is too low for this run\n");
    std::exit(1);
  }
  limit.rlim_cur = needed;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::perror("setrlimit");
    std::exit(1);
  }
  std::printf("soft descriptor limit raised to %llu\n", static_cast<unsigned long long>(needed));
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(4, std::atoi(argv[1])) : 2000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool logToFile = argc > 3 && std::string(argv[3]) == "file";
  const bool keepLimit = argc > 4 && std::string(argv[4]) == "keep";

  const fs::path root =
      fs::temp_directory_path() / ("detector-bench-" + std::to_string(::getpid()));
  if (logToFile) {
    fs::create_directories(root / "data");
    logger::Init(utils::Locations(false, root, root / "data"));
    logger::SetOutput(nullptr);
  } else {
    logger::ClearHooks();
    logger::SetOutput(nullptr);
    logger::SetLevel(logger::Level::Info);
  }

  // 20 accepting and 10 silent listeners, each behind many addresses; closed ports on 100
  // further loopback addresses.
  constexpr int kAcceptingListeners = 20, kSilentListeners = 10, kClosedAddresses = 100;
  if (!keepLimit) {
    EnsureDescriptors(static_cast<rlim_t>(total) + kAcceptingListeners + 5 * kSilentListeners +
                      256);
  } else {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    std::printf("descriptor limit kept: soft %llu\n",
                static_cast<unsigned long long>(limit.rlim_cur));
  }
  std::vector<std::unique_ptr<Listener>> accepting, silent;
  for (int i = 0; i < kAcceptingListeners; ++i)
    accepting.push_back(std::make_unique<Listener>("127.0.101." + std::to_string(i + 1), false));
  for (int i = 0; i < kSilentListeners; ++i)
    silent.push_back(std::make_unique<Listener>("127.0.103." + std::to_string(i + 1), true));
  std::vector<std::string> closed;
  for (int i = 0; i < kClosedAddresses; ++i) {
    const std::string ip = "127.0.102." + std::to_string(i + 1);
    closed.push_back(ip + ":" + std::to_string(ClosedPort(ip)));
  }

  // In every four addresses two accepting, one closed, one silent.
  std::vector<Address> addresses;
  for (int i = 0; i < total; ++i) {
    const int slot = i / 4;
    switch (i % 4) {
      case 0:
      case 1:
        addresses.push_back(
            {accepting[(2 * slot + i % 4) % kAcceptingListeners]->Address(), kAccepting});
        break;
      case 2:
        addresses.push_back({closed[slot % kClosedAddresses], kClosed});
        break;
      default:
        addresses.push_back({silent[slot % kSilentListeners]->Address(), kSilent});
    }
  }

  std::map<std::string, Kind> kinds;
  for (const auto& a : addresses) kinds[a.text] = a.kind;

  // Country groups of two cities, each city with two addresses (so every address keeps its own
  // value in the city's tcp_remote_ips).
  auto buildList = [&] {
    std::vector<provider::ZIPEntry> list;
    for (std::size_t i = 0; i + 3 < addresses.size(); i += 4) {
      provider::ZIPEntry group;
      group.Country = "Country " + std::to_string(i / 4);
      for (std::size_t c = 0; c < 2; ++c) {
        provider::ZIPEntry city;
        city.Country = group.Country;
        city.City = "City " + std::to_string(c);
        city.TCP = true;
        // Accepting with closed, accepting with silent.
        city.TcpRemoteIps[addresses[i + c].text] = provider::kUnmeasured;
        city.TcpRemoteIps[addresses[i + 2 + c].text] = provider::kUnmeasured;
        group.Cities.push_back(std::move(city));
      }
      list.push_back(std::move(group));
    }
    return list;
  };

  std::printf("addresses: %d (%zu probes), log: %s, probe limit %lld ms\n", total,
              provider::probeAddresses(buildList()).size(), logToFile ? "file" : "quiet",
              static_cast<long long>(provider::kProbeTimeout.count()) * 1000);
  std::printf("before the runs: threads %ld, VmHWM %ld kB, VmRSS %ld kB, descriptors %ld\n",
              StatusField("Threads"), StatusField("VmHWM"), StatusField("VmRSS"),
              OpenDescriptors());

  for (int run = 0; run < runs; ++run) {
    auto list = buildList();
    std::atomic<bool> running{true};
    std::atomic<long> maxThreads{0}, maxDescriptors{0};
    // The sampler is itself one of the threads it counts.
    // Listing the descriptors costs more than the run's own work, so it is done every 100 ms.
    std::thread sampler([&] {
      for (int tick = 0; running.load(); ++tick) {
        maxThreads = std::max(maxThreads.load(), StatusField("Threads"));
        if (tick % 20 == 0) maxDescriptors = std::max(maxDescriptors.load(), OpenDescriptors());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto started = Clock::now();
    provider::FastServerDetector(list, "", true);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    running = false;
    sampler.join();

    // Every address's value in its city is its own result; an address left unmeasured keeps
    // its starting value.
    int measured[3] = {0, 0, 0}, failed[3] = {0, 0, 0}, unmeasured[3] = {0, 0, 0};
    for (const auto& group : list) {
      for (const auto& city : group.Cities) {
        for (const auto& [address, ms] : city.TcpRemoteIps) {
          (ms == provider::kUnmeasured ? unmeasured
           : ms < 9999.0             ? measured
                                     : failed)[kinds.at(address)]++;
        }
      }
    }
    std::printf(
        "run %d: %.3f s, threads at most %ld (main and sampler included), descriptors at most "
        "%ld, VmHWM %ld kB\n",
        run + 1, seconds, maxThreads.load(), maxDescriptors.load(), StatusField("VmHWM"));
    for (int k = 0; k < 3; ++k)
      std::printf("  %-9s addresses: %d measured, %d failed, %d unmeasured\n", kKindNames[k],
                  measured[k], failed[k], unmeasured[k]);
  }
  std::printf("peak resident memory (ru_maxrss): %ld kB\n", [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  }());
  std::error_code ignored;
  if (logToFile) {
    std::printf("log file: %llu bytes\n",
                static_cast<unsigned long long>(fs::file_size(
                    utils::Locations(false, root, root / "data").LogPath(), ignored)));
  }
  fs::remove_all(root, ignored);
  return 0;
}
