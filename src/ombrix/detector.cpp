/*
 * Measures how long a TCP connection to each listed server address takes and stores the times in
 * the list. FastServerDetector collects the addresses, probes them together on one io_context,
 * groups them by elapsed time and hands the groups to applyResults. Within a run, a Probe is
 * completed by whichever comes first, its connection attempt or its timer, and the finished flag
 * makes the later handler harmless. A run in which every probe fails leaves the list as it was.
 */
#include "ombrix/detector.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "logger/logger.hpp"
#include "net/dial.hpp"

namespace vpnombrix::ombrix {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using PingChecks = std::map<std::string, std::int64_t>;

// One run at a time in the whole process.
std::mutex fastServersMutex;

// One probe: its socket, its own time limit and, for a host name, its resolver. Lives on the
// run's one I/O thread.
struct Probe {
  explicit Probe(asio::io_context& ioc) : socket(ioc), timer(ioc), resolver(ioc) {}
  std::string address;
  tcp::socket socket;
  asio::steady_timer timer;
  tcp::resolver resolver;
  std::chrono::system_clock::time_point started;
  bool finished = false;
  bool timedOut = false;
  // Starts as failed, so only a successful connection has to write it.
  std::int64_t result = kProbeFailedNs;
};

// Reached from the connect, resolve and timer handlers; the first call settles the probe and later
// ones return. After a timeout, for example, the closed socket still delivers its aborted connect
// here.
void finish(Probe& p, boost::system::error_code ec) {
  if (p.finished) return;
  p.finished = true;
  // Without this the pending wait would keep ioc.run() going until the full limit had passed.
  p.timer.cancel();
  if (!ec && !p.timedOut) {
    auto elapsed = std::chrono::system_clock::now() - p.started;
    boost::system::error_code ignored;
    p.socket.close(ignored);
    p.result = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    logger::Debugf("IP: {} ET: {}", p.address, p.result);
  } else {
    std::string why = p.timedOut ? "i/o timeout" : ec.message();
    logger::Debug("IP Connection Check Error",
                  {{"error", errortypes::PlainCause("dial tcp " + p.address + ": " + why)}});
  }
  logger::Debug("IP Connection Check Finished: " + p.address);
}

void start(Probe& p, std::chrono::milliseconds limit) {
  logger::Debug("IP Connection Check Started: " + p.address);
  p.started = std::chrono::system_clock::now();
  auto parts = net::SplitHostPort(p.address);
  if (!parts) {
    // Fails as soon as the run starts, like any other probe.
    asio::post(p.socket.get_executor(), [&p] {
      p.finished = true;
      logger::Debug("IP Connection Check Error",
                    {{"error", errortypes::PlainCause("missing port in address")}});
      logger::Debug("IP Connection Check Finished: " + p.address);
    });
    return;
  }
  // The limit covers name resolution and connecting together, and so does the elapsed time, since
  // started is set before both.
  p.timer.expires_after(limit);
  p.timer.async_wait([&p](boost::system::error_code ec) {
    if (ec || p.finished) return;
    p.timedOut = true;
    boost::system::error_code ignored;
    p.resolver.cancel();
    p.socket.close(ignored);
    finish(p, asio::error::timed_out);
  });
  boost::system::error_code parseError;
  auto ip = asio::ip::make_address(parts->host, parseError);
  unsigned long port = 0;
  bool numericPort = !parts->port.empty() &&
                     parts->port.find_first_not_of("0123456789") == std::string::npos &&
                     (port = std::stoul(parts->port)) <= 65535;
  // A literal IP address with a numeric port connects directly; everything else goes through the
  // resolver.
  if (!parseError && numericPort) {
    p.socket.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(port)),
                           [&p](boost::system::error_code ec) { finish(p, ec); });
    return;
  }
  p.resolver.async_resolve(
      parts->host, parts->port,
      [&p](boost::system::error_code ec, const tcp::resolver::results_type& endpoints) {
        // The timer may have fired while this handler was already queued; connecting then would
        // work on a closed socket.
        if (p.finished) return;
        if (ec) return finish(p, ec);
        // Tries the resolved endpoints one after another until one connects, all under the one
        // timer.
        asio::async_connect(
            p.socket, endpoints,
            [&p](boost::system::error_code cec, const tcp::endpoint&) { finish(p, cec); });
      });
}

// Calls fn with each measurable location and its group. An entry without cities is itself the
// location and has a null group; an entry with cities is only passed as the group of its cities.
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

std::vector<std::string> probeAddresses(const std::vector<ZIPEntry>& configs) {
  std::vector<std::string> out;
  auto collect = [&](const ZIPEntry& location) {
    if (location.TCP && location.TcpRemoteIps.empty()) {
      // The set drops duplicates within this location only; the same address under another
      // location is probed again.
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
                                   std::chrono::milliseconds probeTimeout) {
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<Probe>> probes;
  probes.reserve(addresses.size());
  // Every probe is started before any completes: the handlers run only once ioc runs.
  for (const auto& address : addresses) {
    // The handlers keep references to the probe, so it is held by pointer and its address stays
    // fixed. The probes are declared after ioc and so destroyed before it, as their sockets and
    // timers need it.
    probes.push_back(std::make_unique<Probe>(ioc));
    probes.back()->address = address;
    start(*probes.back(), probeTimeout);
  }
  // Returns once no handler is left, so every result below is final.
  ioc.run();
  std::vector<std::int64_t> results;
  results.reserve(probes.size());
  for (const auto& p : probes) results.push_back(p->result);
  return results;
}

void applyResults(std::vector<ZIPEntry>& configs,
                  const std::map<std::int64_t, std::vector<std::string>>& results,
                  std::int64_t checkTime) {
  // Every location holding each address, with its country group, in the list's order: looked
  // up once rather than a walk over the whole list per result.
  std::unordered_map<std::string, std::vector<std::pair<ZIPEntry*, ZIPEntry*>>> holders;
  // The stored pointers stay valid because nothing below adds or removes entries or cities.
  forEachLocation(configs, [&](ZIPEntry& location, ZIPEntry* group) {
    for (const auto& entry : location.TcpRemoteIps) {
      holders[entry.first].emplace_back(&location, group);
    }
  });
  // The map runs from the shortest time to the longest, with failed probes at kProbeFailedNs.
  for (const auto& [ns, addresses] : results) {
    // 25,000,000 ns becomes 25.0 ms, and a failed probe becomes 9999.999999 ms.
    const double ms = static_cast<double>(ns) / 1'000'000.0;
    for (const auto& address : addresses) {
      auto held = holders.find(address);
      if (held == holders.end()) continue;
      for (auto [location, group] : held->second) {
        // Always found, since holders was built from the keys of these same maps.
        auto found = location->TcpRemoteIps.find(address);
        // A location with a single address keeps its value.
        if (location->TcpRemoteIps.size() > 1) found->second = ms;
        // Overwritten by each address of the location, so after rising times the longest one
        // remains.
        location->Pings[kPingKey] = ms;
        // A location without a group records its own check time; for a city the time goes to the
        // group alone.
        if (!group) {
          if (!location->LastPingCheck) location->LastPingCheck = PingChecks{{kPingKey, 0}};
          (*location->LastPingCheck)[kPingKey] = checkTime;
          continue;
        }
        if (group->Pings.empty()) group->Pings[kPingKey] = 0;
        if (!group->LastPingCheck) group->LastPingCheck = PingChecks{{kPingKey, 0}};
        auto groupPing = group->Pings.find(kPingKey);
        // 0 counts as not measured yet. From 0, a city at 40 ms sets the group to 40, and a later
        // one at 55 ms leaves it there.
        if (groupPing == group->Pings.end() || groupPing->second == 0 || groupPing->second > ms) {
          group->Pings[kPingKey] = ms;
        }
        (*group->LastPingCheck)[kPingKey] = checkTime;
      }
    }
  }
}

std::vector<ZIPEntry>& FastServerDetector(std::vector<ZIPEntry>& configs, const std::string&, bool,
                                          std::chrono::milliseconds probeTimeout) {
  std::lock_guard lock(fastServersMutex);
  logger::Debug("FastServerDetector:full processing");
  auto addresses = probeAddresses(configs);
  if (addresses.empty()) return configs;
  auto elapsed = probeAll(addresses, probeTimeout);
  auto checkTime = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::map<std::int64_t, std::vector<std::string>> results;
  std::size_t failures = 0;
  // Results are paired with addresses by index. Addresses with equal times share a key, as all
  // failed ones do.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (elapsed[i] == kProbeFailedNs) ++failures;
    results[elapsed[i]].push_back(addresses[i]);
  }
  // When every probe fails the network itself is taken to be down, so the earlier measurements are
  // kept. With even one success, the failures are written too.
  if (failures == addresses.size()) {
    logger::Debugf("IP Connection Check No Network: {} servers and {} errors", addresses.size(),
                   failures);
    return configs;
  }
  applyResults(configs, results, static_cast<std::int64_t>(checkTime));
  return configs;
}

}  // namespace vpnombrix::ombrix
