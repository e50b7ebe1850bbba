#include "provider/detector.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "logger/logger.hpp"
#include "net/dial.hpp"
#include "platform/system.hpp"

namespace vpnombrix::provider {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using PingChecks = std::map<std::string, std::int64_t>;

// One run at a time in the whole process.
std::mutex fastServersMutex;

// Lookups in progress at once; further host names wait for a free thread before their probe
// starts.
constexpr std::size_t kResolverThreads = 16;
// Sockets open at once: a quarter of the descriptor limit leaves the rest of the service its
// files and connections.
constexpr std::size_t kLeastOpen = 16, kMostOpen = 4096;

std::size_t defaultMaxOpen() {
  auto limit = platform::OpenFileLimit();
  if (!limit) return kMostOpen;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit / 4, kLeastOpen, kMostOpen));
}

// Host names are looked up on threads of their own, one lookup per thread at a time, since the
// system's lookup blocks. The threads are tasks of the run's group. The run does not wait for
// them: a lookup that outlasts its probe ends on its own, and once the run is closed its result
// is dropped; the group's owner waits for it.
class ResolverThreads : public std::enable_shared_from_this<ResolverThreads> {
 public:
  using Done = std::function<void(ResolveResult)>;

  ResolverThreads(Resolver resolver, asio::io_context::executor_type executor,
                  std::shared_ptr<tasks::TaskGroup> group)
      : resolver_(std::move(resolver)), executor_(executor), group_(std::move(group)) {}

  // done runs on the run's thread, unless the run was closed first.
  void Submit(std::string host, std::string port, Done done) {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(host), std::move(port), std::move(done)});
    if (jobs_.size() <= idle_) {
      wake_.notify_one();
      return;
    }
    group_->Spawn("IP Connection Check Resolver Panic",
                  [self = shared_from_this()] { self->work(); });
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    jobs_.clear();
    wake_.notify_all();
  }

 private:
  struct Job {
    std::string host;
    std::string port;
    Done done;
  };

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      --idle_;
      if (closed_) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      ResolveResult result = resolver_(job.host, job.port);
      lock.lock();
      if (closed_) return;
      asio::post(executor_, [done = std::move(job.done), result = std::move(result)]() mutable {
        done(std::move(result));
      });
    }
  }

  const Resolver resolver_;
  const asio::io_context::executor_type executor_;
  const std::shared_ptr<tasks::TaskGroup> group_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
  bool closed_ = false;
};

// One probe of a run. attempt tells a handler of an earlier attempt (the probe is started again
// when it could not get a socket) from the current one.
struct Probe {
  explicit Probe(asio::io_context& ioc) : socket(ioc), timer(ioc) {}
  std::string address;
  std::optional<net::HostPort> parts;
  // Set when the host is an address: no lookup.
  std::optional<tcp::endpoint> endpoint;
  tcp::socket socket;
  asio::steady_timer timer;
  std::chrono::system_clock::time_point started;
  unsigned attempt = 0;
  bool finished = false;
  bool timedOut = false;
  std::int64_t result = kProbeNotMeasured;
};

// A failure to get a socket here, not an answer of the server.
bool isLocalShortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

// The probes of one run, started in list order as sockets and lookup threads come free. All of
// it lives on the one thread that runs the I/O context.
class Run {
 public:
  Run(const std::vector<std::string>& addresses, const ProbeOptions& options)
      : options_(options),
        window_(options.maxOpen ? options.maxOpen : defaultMaxOpen()),
        startBy_(std::chrono::steady_clock::now() + options.startLimit) {
    if (!options_.resolver) options_.resolver = SystemResolve;
    if (!options_.tasks) options_.tasks = tasks::TaskGroup::Make();
    probes_.reserve(addresses.size());
    for (const auto& address : addresses) {
      auto& p = *probes_.emplace_back(std::make_unique<Probe>(ioc_));
      p.address = address;
      if (auto split = net::SplitHostPort(address); split && !split->host.empty()) {
        p.parts = std::move(*split);
      }
      if (p.parts) p.endpoint = numericEndpoint(*p.parts);
      (p.parts && !p.endpoint ? named_ : direct_).push_back(&p);
    }
  }

  ~Run() {
    if (resolvers_) resolvers_->Close();
  }

  std::vector<std::int64_t> Results() {
    fill();
    ioc_.run();
    // Host names still waiting when every lookup thread is held by a lookup that outlasted its
    // probe: never started, so not measured.
    std::vector<std::int64_t> results;
    results.reserve(probes_.size());
    for (const auto& p : probes_) results.push_back(p->result);
    return results;
  }

 private:
  static std::optional<tcp::endpoint> numericEndpoint(const net::HostPort& parts) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(parts.host, ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(ip, parts.port);
  }

  // Starts waiting probes while sockets (and, for a host name, lookup threads) are free. Host
  // names go first: their lookups take longest.
  void fill() {
    while (open_ < window_) {
      std::deque<Probe*>* queue = !named_.empty() && resolving_ < kResolverThreads ? &named_
                                  : !direct_.empty()                               ? &direct_
                                                                                   : nullptr;
      if (!queue) return;
      if (std::chrono::steady_clock::now() >= startBy_) {
        // Out of time: what has not started stays unmeasured.
        logger::Debugf("IP Connection Check Out Of Time: {} servers not checked",
                       named_.size() + direct_.size());
        named_.clear();
        direct_.clear();
        return;
      }
      Probe* p = queue->front();
      queue->pop_front();
      begin(*p);
    }
  }

  void begin(Probe& p) {
    logger::Debug("IP Connection Check Started: " + p.address);
    p.started = std::chrono::system_clock::now();
    p.finished = false;
    p.timedOut = false;
    const unsigned attempt = ++p.attempt;
    if (!p.parts) {
      // Fails as soon as the run goes on, like any other probe; it holds no socket.
      asio::post(ioc_, [&p] {
        p.finished = true;
        p.result = kProbeFailedNs;
        logger::Debug("IP Connection Check Error",
                      {{"error", errortypes::PlainCause("missing port in address")}});
        logger::Debug("IP Connection Check Finished: " + p.address);
      });
      return;
    }
    if (p.endpoint) {
      boost::system::error_code ec;
      p.socket.open(p.endpoint->protocol(), ec);
      if (ec) return noSocket(p, ec);
    }
    ++open_;
    p.timer.expires_after(options_.probeTimeout);
    p.timer.async_wait([this, &p, attempt](boost::system::error_code ec) {
      if (ec || p.finished || p.attempt != attempt) return;
      p.timedOut = true;
      boost::system::error_code ignored;
      p.socket.close(ignored);
      finish(p, asio::error::timed_out);
    });
    if (p.endpoint) {
      p.socket.async_connect(*p.endpoint, [this, &p, attempt](boost::system::error_code ec) {
        if (p.attempt == attempt) finish(p, ec);
      });
      return;
    }
    ++resolving_;
    resolvers().Submit(
        p.parts->host, std::to_string(p.parts->port), [this, &p, attempt](ResolveResult found) {
          --resolving_;
          if (!p.finished && p.attempt == attempt) {
            if (!found) {
              finish(p, found.error());
            } else {
              asio::async_connect(
                  p.socket, *found,
                  [this, &p, attempt](boost::system::error_code ec, const tcp::endpoint&) {
                    if (p.attempt == attempt) finish(p, ec);
                  });
            }
          }
          fill();
        });
  }

  void finish(Probe& p, boost::system::error_code ec) {
    if (p.finished) return;
    p.finished = true;
    --open_;
    p.timer.cancel();
    // Whatever the outcome, the socket is given back at once for the next probe.
    boost::system::error_code ignored;
    p.socket.close(ignored);
    auto elapsed = std::chrono::system_clock::now() - p.started;
    if (!ec && !p.timedOut) {
      p.result = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
      logger::Debugf("IP: {} ET: {}", p.address, p.result);
    } else if (!p.timedOut && isLocalShortage(ec)) {
      noSocket(p, ec);
      return fill();
    } else {
      p.result = kProbeFailedNs;
      std::string why = p.timedOut ? "i/o timeout" : ec.message();
      logger::Debug("IP Connection Check Error",
                    {{"error", errortypes::PlainCause("dial tcp " + p.address + ": " + why)}});
    }
    logger::Debug("IP Connection Check Finished: " + p.address);
    fill();
  }

  // The probe could not get a socket: the server is not to blame. While other probes hold
  // sockets, it waits for one of them and no more are opened at once than are open now; with
  // none open, there is no socket to be had and the address stays unmeasured.
  void noSocket(Probe& p, const boost::system::error_code& ec) {
    logger::Debug(
        "IP Connection Check Postponed",
        {{"error", errortypes::PlainCause("socket for " + p.address + ": " + ec.message())}});
    if (open_ > 0) {
      window_ = open_;
      p.finished = false;
      (p.endpoint ? direct_ : named_).push_front(&p);
      return;
    }
    p.finished = true;
    p.result = kProbeNotMeasured;
    logger::Debug("IP Connection Check Finished: " + p.address);
  }

  ResolverThreads& resolvers() {
    if (!resolvers_) {
      resolvers_ =
          std::make_shared<ResolverThreads>(options_.resolver, ioc_.get_executor(), options_.tasks);
    }
    return *resolvers_;
  }

  ProbeOptions options_;
  // Declared before the probes: their sockets and timers go first.
  asio::io_context ioc_{1};
  std::vector<std::unique_ptr<Probe>> probes_;
  std::deque<Probe*> direct_, named_;
  std::size_t window_;
  std::size_t open_ = 0;
  std::size_t resolving_ = 0;
  std::chrono::steady_clock::time_point startBy_;
  std::shared_ptr<ResolverThreads> resolvers_;
};

template <typename Fn>
void forEachLocation(std::vector<ZIPEntry>& configs, Fn&& fn) {
  for (auto& entry : configs) {
    if (entry.Cities.empty()) {
      fn(entry, nullptr);
    } else {
      for (auto& city : entry.Cities) fn(city, &entry);
    }
  }
}

}  // namespace

ResolveResult SystemResolve(const std::string& host, const std::string& port) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto found = resolver.resolve(host, port, ec);
  if (ec) return std::unexpected(ec);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  return endpoints;
}

std::vector<std::string> probeAddresses(const std::vector<ZIPEntry>& configs) {
  std::vector<std::string> out;
  auto collect = [&](const ZIPEntry& location) {
    if (location.TCP && location.TcpRemoteIps.empty()) {
      std::set<std::string> temporary;
      for (auto& address : extractRemoteIps(location.Config.TCP)) temporary.insert(address);
      out.insert(out.end(), temporary.begin(), temporary.end());
      return;
    }
    for (const auto& [address, value] : location.TcpRemoteIps) out.push_back(address);
  };
  for (const auto& entry : configs) {
    if (entry.Cities.empty()) {
      collect(entry);
    } else {
      for (const auto& city : entry.Cities) collect(city);
    }
  }
  return out;
}

std::vector<std::int64_t> probeAll(const std::vector<std::string>& addresses,
                                   const ProbeOptions& options) {
  Run run(addresses, options);
  return run.Results();
}

void applyResults(std::vector<ZIPEntry>& configs,
                  const std::map<std::int64_t, std::vector<std::string>>& results,
                  std::int64_t checkTime) {
  // The best result of each address (one listed twice is probed twice): a location's ping is
  // the best of its addresses, so one dead address does not hide a reachable one. Worked out
  // per address first, so that an address held by many locations costs no more than others.
  std::unordered_map<std::string, std::int64_t> best;
  for (const auto& [ns, addresses] : results) {
    for (const auto& address : addresses) {
      auto [found, fresh] = best.emplace(address, ns);
      if (!fresh && ns < found->second) found->second = ns;
    }
  }
  forEachLocation(configs, [&](ZIPEntry& location, ZIPEntry* group) {
    std::optional<double> ping;
    for (auto& [address, value] : location.TcpRemoteIps) {
      auto found = best.find(address);
      if (found == best.end()) continue;
      const double ms = static_cast<double>(found->second) / 1'000'000.0;
      // A location with a single address keeps its value.
      if (location.TcpRemoteIps.size() > 1) value = ms;
      if (!ping || ms < *ping) ping = ms;
    }
    if (!ping) return;
    location.Pings[kPingKey] = *ping;
    if (!group) {
      if (!location.LastPingCheck) location.LastPingCheck = PingChecks{{kPingKey, 0}};
      (*location.LastPingCheck)[kPingKey] = checkTime;
      return;
    }
    if (group->Pings.empty()) group->Pings[kPingKey] = 0;
    if (!group->LastPingCheck) group->LastPingCheck = PingChecks{{kPingKey, 0}};
    auto groupPing = group->Pings.find(kPingKey);
    if (groupPing == group->Pings.end() || groupPing->second == 0 || groupPing->second > *ping) {
      group->Pings[kPingKey] = *ping;
    }
    (*group->LastPingCheck)[kPingKey] = checkTime;
  });
}

std::vector<ZIPEntry>& FastServerDetector(std::vector<ZIPEntry>& configs, const std::string&, bool,
                                          const ProbeOptions& options) {
  std::lock_guard lock(fastServersMutex);
  logger::Debug("FastServerDetector:full processing");
  auto addresses = probeAddresses(configs);
  if (addresses.empty()) return configs;
  auto elapsed = probeAll(addresses, options);
  auto checkTime = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::map<std::int64_t, std::vector<std::string>> results;
  std::size_t probed = 0, failures = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (elapsed[i] == kProbeNotMeasured) continue;
    ++probed;
    if (elapsed[i] == kProbeFailedNs) ++failures;
    results[elapsed[i]].push_back(addresses[i]);
  }
  if (probed < addresses.size()) {
    logger::Debugf("IP Connection Check Incomplete: {} of {} servers not measured",
                   addresses.size() - probed, addresses.size());
  }
  if (failures == probed) {
    if (probed > 0) {
      logger::Debugf("IP Connection Check No Network: {} servers and {} errors", probed, failures);
    }
    return configs;
  }
  applyResults(configs, results, static_cast<std::int64_t>(checkTime));
  return configs;
}

}  // namespace vpnombrix::provider
