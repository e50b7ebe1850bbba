// Reachability: which addresses a run probes, how results are written into the list (as a
// table over fixed results), and real probes against loopback listeners.
#include "provider/detector.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "fixture.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "http_client.hpp"

namespace vpnombrix::provider {
namespace {

namespace sockets = vpnombrix::testing::sockets;
using testing::LogCapture;
using Checks = std::map<std::string, std::int64_t>;
using Values = std::map<std::string, double>;

ZIPEntry location(std::string country, Values remotes) {
  ZIPEntry e;
  e.Country = std::move(country);
  // Reads remotes before the next line moves them away. A location with no addresses gets TCP
  // false, like one without a tcp config.
  e.TCP = !remotes.empty();
  e.TcpRemoteIps = std::move(remotes);
  return e;
}

ZIPEntry group(std::string country, std::vector<ZIPEntry> cities) {
  ZIPEntry e;
  e.Country = std::move(country);
  e.Cities = std::move(cities);
  return e;
}

TEST(ProbeAddressesTest, CollectsTcpAddressesInListOrder) {
  ZIPEntry fromConfig;
  fromConfig.TCP = true;
  // With TCP set and no address map, the addresses come from the config text, once each and
  // sorted: h:2, g:1, h:2 becomes g:1, h:2.
  fromConfig.Config.TCP = "remote h 2 tcp\nremote g 1 tcp\nremote h 2 tcp\n";
  ZIPEntry udpOnly;
  udpOnly.UDP = true;
  udpOnly.UdpRemoteIps = {{"u:1", 99999}};
  ZIPEntry notTcpButListed;
  // A listed address is probed even though TCP is false, while the entry below has only config
  // text and TCP false, so z:1 is not probed.
  notTcpButListed.TcpRemoteIps = {{"l:1", 99999}};
  ZIPEntry tcpOffWithConfig;
  tcpOffWithConfig.Config.TCP = "remote z 1 tcp";
  std::vector<ZIPEntry> list = {location("A", {{"a:1", 99999}, {"b:1", 99999}}),
                                group("G", {location("", {{"c:1", 99999}}), fromConfig}),
                                udpOnly,
                                notTcpButListed,
                                tcpOffWithConfig,
                                location("D", {{"a:1", 99999}})};
  // Repeats are dropped within a location but not across the list: a:1 appears for A and again for
  // D.
  EXPECT_EQ(probeAddresses(list),
            (std::vector<std::string>{"a:1", "b:1", "c:1", "g:1", "h:2", "l:1", "a:1"}));
}

// Applying fixed results: the list before, the results, and the list after.
struct ApplyCase : testing::NamedCase<ApplyCase> {
  std::vector<ZIPEntry> before;
  // Maps a duration in nanoseconds to the addresses that got it. An address may stand under two
  // durations, as when two probes of it ended differently.
  std::map<std::int64_t, std::vector<std::string>> results;
  std::vector<ZIPEntry> after;
};

constexpr std::int64_t kTime = 1700000000;
// The failure value 9'999'999'999 ns divided by 1'000'000, as it appears in the list's
// milliseconds.
constexpr double kFailedMs = 9999.999999;

// Builds an expected entry from a copy of the one before. An absent ping or time leaves the old
// value in place; the cities below are given no time, because only the top entry of the list is
// stamped.
ZIPEntry measured(ZIPEntry e, Values remotes, std::optional<double> ping,
                  std::optional<std::int64_t> checked) {
  e.TcpRemoteIps = std::move(remotes);
  if (ping) e.Pings = {{"0.0.0.0", *ping}};
  if (checked) e.LastPingCheck = Checks{{"0.0.0.0", *checked}};
  return e;
}

std::vector<ApplyCase> applyCases() {
  // A location with one address records its result only in Pings and leaves the address map at
  // 99999. With two or more addresses, each measured one is also written into the map.
  auto one = location("One", {{"a:1", 99999}});
  auto two = location("Two", {{"a:1", 99999}, {"b:1", 99999}});
  auto city40 = location("", {{"c:1", 99999}});
  city40.City = "Forty";
  auto city25 = location("", {{"d:1", 99999}, {"e:1", 99999}});
  city25.City = "TwentyFive";
  // This old value is lower than the later measurement of 25, so the cases show that a city's
  // value is replaced by its new result, even a worse one.
  city25.Pings = {{"0.0.0.0", 10}};
  auto grp = group("Group", {city40, city25});
  auto grpSeeded = grp;
  grpSeeded.Pings = {{"0.0.0.0", 5}};
  return {
      ApplyCase{{"SingleAddressKeepsItsValue"},
                {one},
                {{25'000'000, {"a:1"}}},
                {measured(one, {{"a:1", 99999}}, 25.0, kTime)}},
      // One dead address does not hide a reachable one; each address keeps its own value.
      ApplyCase{{"BestResultWinsTheLocation"},
                {two},
                {{7'500'000, {"a:1"}}, {9'999'999'999, {"b:1"}}},
                {measured(two, {{"a:1", 7.5}, {"b:1", kFailedMs}}, 7.5, kTime)}},
      ApplyCase{{"FailureOnlyWhenEveryAddressFailed"},
                {two, location("Up", {{"c:1", 99999}})},
                {{9'999'999'999, {"a:1", "b:1"}}, {4'000'000, {"c:1"}}},
                {measured(two, {{"a:1", kFailedMs}, {"b:1", kFailedMs}}, kFailedMs, kTime),
                 measured(location("Up", {{"c:1", 99999}}), {{"c:1", 99999}}, 4.0, kTime)}},
      ApplyCase{
          {"CityWithOneDeadAddressKeepsItsBestAndSoDoesTheGroup"},
          {grp},
          {{9'999'999'999, {"c:1", "e:1"}}, {25'000'000, {"d:1"}}},
          {[&] {
            auto g = grp;
            // c:1 failed, yet its map keeps 99999 because it is the city's only address; the
            // failure shows in Pings alone.
            g.Cities[0] = measured(city40, {{"c:1", 99999}}, kFailedMs, std::nullopt);
            g.Cities[1] = measured(city25, {{"d:1", 25.0}, {"e:1", kFailedMs}}, 25.0, std::nullopt);
            g.Pings = {{"0.0.0.0", 25.0}};
            g.LastPingCheck = Checks{{"0.0.0.0", kTime}};
            return g;
          }()}},
      ApplyCase{{"UnmeasuredAddressesKeepTheirValue"},
                {two},
                {{3'000'000, {"b:1"}}},
                {measured(two, {{"a:1", 99999}, {"b:1", 3.0}}, 3.0, kTime)}},
      ApplyCase{
          {"GroupKeepsTheSmallestCityValue"},
          {grp},
          {{40'000'000, {"c:1"}}, {25'000'000, {"d:1"}}},
          {[&] {
            auto g = grp;
            g.Cities[0] = measured(city40, {{"c:1", 99999}}, 40.0, std::nullopt);
            g.Cities[1] = measured(city25, {{"d:1", 25.0}, {"e:1", 99999}}, 25.0, std::nullopt);
            g.Pings = {{"0.0.0.0", 25.0}};
            g.LastPingCheck = Checks{{"0.0.0.0", kTime}};
            return g;
          }()}},
      ApplyCase{{"GroupValueNeverGrows"}, {grpSeeded}, {{40'000'000, {"c:1"}}}, {[&] {
                  auto g = grpSeeded;
                  g.Cities[0] = measured(city40, {{"c:1", 99999}}, 40.0, std::nullopt);
                  // The group keeps its 5 because 40 is larger, and the other city was not probed,
                  // but the time still moves on: it records the check, not an improvement.
                  g.LastPingCheck = Checks{{"0.0.0.0", kTime}};
                  return g;
                }()}},
      ApplyCase{{"AddressListedTwiceKeepsItsBestResult"},
                {location("Also", {{"a:1", 99999}, {"z:1", 1}})},
                {{2'000'000, {"a:1"}}, {9'000'000, {"a:1"}}},
                {measured(location("Also", {{"a:1", 99999}, {"z:1", 1}}),
                          {{"a:1", 2.0}, {"z:1", 1}}, 2.0, kTime)}},
      ApplyCase{{"SameAddressReachesEveryLocation"},
                {one, location("Also", {{"a:1", 99999}, {"z:1", 1}})},
                {{2'000'000, {"a:1", "a:1"}}},
                {measured(one, {{"a:1", 99999}}, 2.0, kTime),
                 measured(location("Also", {{"a:1", 99999}, {"z:1", 1}}),
                          {{"a:1", 2.0}, {"z:1", 1}}, 2.0, kTime)}},
  };
}

// Compares through the JSON, which covers nested cities, pings and times in one step. List order
// counts, and an unset check time differs from a set one.
bool sameEntries(const std::vector<ZIPEntry>& a, const std::vector<ZIPEntry>& b) {
  return ToJson(a) == ToJson(b);
}

class ApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, WritesResultsIntoTheList) {
  auto list = GetParam().before;
  applyResults(list, GetParam().results, kTime);
  EXPECT_TRUE(sameEntries(list, GetParam().after)) << ToJson(list).dump() << "\n"
                                                   << ToJson(GetParam().after).dump();
}

INSTANTIATE_TEST_SUITE_P(Rules, ApplyTest, ::testing::ValuesIn(applyCases()), testing::CaseName);

// Loopback listeners (testing::IdleListener): one that accepts (the kernel completes
// connections), or a silent one whose backlog is filled so that further connection attempts get
// no answer.
using testing::IdleListener;

TEST(ProbeTest, MeasuresAnsweringAddressesAndFailsTheOthers) {
  LogCapture log;
  IdleListener open(64), full(64);
  IdleListener silent(0);
  silent.Fill();
  testing::ClosedPort closed;
  std::vector<std::string> addresses = {open.Address(),
                                        closed.Address(),
                                        silent.Address(),
                                        "127.0.0.1",
                                        "localhost:" + open.Address().substr(10),
                                        full.Address()};
  auto results = probeAll(addresses, {.probeTimeout = std::chrono::milliseconds(300)});
  ASSERT_EQ(results.size(), addresses.size());
  EXPECT_LT(results[0], kProbeFailedNs);
  EXPECT_GT(results[0], 0);
  EXPECT_EQ(results[1], kProbeFailedNs);
  EXPECT_EQ(results[2], kProbeFailedNs);
  EXPECT_EQ(results[3], kProbeFailedNs);  // no port
  EXPECT_LT(results[4], kProbeFailedNs);  // a host name, resolved as part of the probe
  EXPECT_LT(results[5], kProbeFailedNs);
  // Every probe was started before the first one finished.
  auto messages = log.Messages();
  // firstFinish starts past the end, meaning none seen, and is set once; lastStart is overwritten
  // at each start. Comparing the two shows that all probes were in progress together.
  std::size_t lastStart = 0, firstFinish = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].starts_with("IP Connection Check Started: ")) lastStart = i;
    if (messages[i].starts_with("IP Connection Check Finished: ") && firstFinish == messages.size())
      firstFinish = i;
  }
  EXPECT_LT(lastStart, firstFinish);
  EXPECT_EQ(log.With("IP Connection Check Error").size(), 3u);
}

TEST(FastServerDetectorTest, WritesMeasurementsIntoTheList) {
  LogCapture log;
  IdleListener open(64);
  testing::ClosedPort closed;
  std::vector<ZIPEntry> list = {location("A", {{open.Address(), 99999}, {closed.Address(), 99999}}),
                                location("B", {{open.Address(), 99999}})};
  FastServerDetector(list, "1.2.3.4", true, {.probeTimeout = std::chrono::milliseconds(300)});
  EXPECT_EQ(list[0].TcpRemoteIps.at(closed.Address()), kFailedMs);
  EXPECT_LT(list[0].TcpRemoteIps.at(open.Address()), kFailedMs);
  EXPECT_EQ(list[1].TcpRemoteIps.at(open.Address()), 99999);
  ASSERT_TRUE(list[1].LastPingCheck.has_value());
  EXPECT_GT(list[1].LastPingCheck->at("0.0.0.0"), 1'600'000'000);
  EXPECT_LT(list[1].Pings.at("0.0.0.0"), kFailedMs);
  // The refused address does not hide the reachable one.
  EXPECT_EQ(list[0].Pings.at("0.0.0.0"), list[0].TcpRemoteIps.at(open.Address()));
}

TEST(FastServerDetectorTest, LeavesTheListAsItWasWithoutNetworkOrAddresses) {
  LogCapture log;
  testing::ClosedPort closed;
  IdleListener silent(0);
  silent.Fill();
  // One address refuses and the other times out, so no probe succeeds. The run then counts as
  // having no network, and the older values 12 and 5 must survive instead of being overwritten by
  // failures.
  auto seeded = location("A", {{closed.Address(), 12}, {silent.Address(), 99999}});
  seeded.Pings = {{"0.0.0.0", 12}};
  seeded.LastPingCheck = Checks{{"0.0.0.0", 5}};
  std::vector<ZIPEntry> list = {seeded};
  FastServerDetector(list, "", false, {.probeTimeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(sameEntries(list, {seeded}));
  EXPECT_EQ(log.With("IP Connection Check No Network: 2 servers and 2 errors").size(), 1u);

  ZIPEntry noTcp;
  noTcp.Config.TCP = "remote 127.0.0.1 1 tcp";
  std::vector<ZIPEntry> quiet = {noTcp, location("B", {})};
  auto copy = quiet;
  FastServerDetector(quiet, "", false, {.probeTimeout = std::chrono::milliseconds(300)});
  EXPECT_TRUE(sameEntries(quiet, copy));
  EXPECT_TRUE(log.With("IP Connection Check Started: 127.0.0.1:1").empty());
}

// Accepting listeners enough for many probes (each never accepts, so its queue holds only so
// many connections).
std::vector<std::unique_ptr<IdleListener>> accepting(std::size_t count) {
  std::vector<std::unique_ptr<IdleListener>> listeners;
  for (std::size_t i = 0; i < count; ++i) listeners.push_back(std::make_unique<IdleListener>(64));
  return listeners;
}

// Hands out the listeners in turn, which keeps each queue short: 40 addresses over 4 listeners
// make 10 connections each, below the 64 asked for. The list of listeners must not be empty, as
// the index is taken modulo its size.
std::vector<std::string> spread(const std::vector<std::unique_ptr<IdleListener>>& listeners,
                                std::size_t count) {
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < count; ++i)
    addresses.push_back(listeners[i % listeners.size()]->Address());
  return addresses;
}

void expectAllMeasured(const std::vector<std::int64_t>& results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_GT(results[i], 0) << i;
    EXPECT_LT(results[i], kProbeFailedNs) << i;
  }
}

TEST(ProbeTest, HostNamesAreLookedUpAtTheSameTimeEachWithinItsOwnLimit) {
  LogCapture log;
  IdleListener open(64);
  const std::string port = open.Address().substr(10);
  std::mutex mutex;
  std::set<std::string> asked;
  std::atomic<int> inProgress{0}, most{0};
  // Answers after half a second: ten of them one after another would take longer than a
  // probe's limit.
  Resolver slow = [&](const std::string& host, const std::string& service) -> ResolveResult {
    int now = ++inProgress;
    // Raises most to now. A failed exchange reloads seen, so the loop ends once this thread has
    // stored its count or another has stored one at least as large.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    --inProgress;
    // Lookups run on several threads at once, and std::set needs the lock. The counters are atomic
    // and the sleep stays outside it, so the lock does not force the lookups into a row.
    std::lock_guard lock(mutex);
    asked.insert(host + ":" + service);
    return std::vector<boost::asio::ip::tcp::endpoint>{
        {boost::asio::ip::make_address("127.0.0.1"),
         static_cast<unsigned short>(std::stoi(service))}};
  };
  std::vector<std::string> addresses;
  for (int i = 0; i < 10; ++i) addresses.push_back("server-" + std::to_string(i) + ".test:" + port);
  auto results = probeAll(addresses, {.resolver = slow});
  expectAllMeasured(results);
  // Ten lookups of 500 ms would take 5 s in a row. A peak of 10 shows that they all overlapped.
  EXPECT_EQ(most.load(), 10);
  EXPECT_EQ(asked, std::set<std::string>(addresses.begin(), addresses.end()));
}

// A lookup that outlasts its run keeps running as a task of the group the options name, so that
// the group's owner (the service's shutdown) waits for it; the run itself does not.
TEST(ProbeTest, ALookupThatOutlastsItsRunIsATaskOfTheGivenGroup) {
  LogCapture log;
  auto group = tasks::TaskGroup::Make();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // released and answered are captured by value because the lookup still uses them after probeAll
  // has returned. entered is touched only at its start, and once, as there is one address; a
  // second set_value would throw.
  Resolver held = [&entered, released, answered](const std::string&,
                                                 const std::string&) -> ResolveResult {
    entered.set_value();
    released.wait();
    *answered = true;
    return std::unexpected(boost::asio::error::host_not_found);
  };
  std::vector<std::int64_t> results;
  std::thread run([&] {
    results = probeAll(
        {"held.test:1"},
        {.probeTimeout = std::chrono::milliseconds(100), .resolver = held, .tasks = group});
  });
  // The wait is bounded, and its outcome is kept instead of asserted on the spot: leaving the test
  // while run is still joinable would end the process. Later checks take lookupBegan into account
  // for the same reason.
  const bool lookupBegan =
      entered.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  run.join();
  EXPECT_TRUE(lookupBegan);
  EXPECT_EQ(results, std::vector<std::int64_t>{kProbeFailedNs});
  // The run is over after its 100 ms limit, but the lookup is still held, so the group counts one
  // task and answered is still false.
  EXPECT_EQ(group->Running(), lookupBegan ? 1 : 0);
  EXPECT_FALSE(*answered);
  // Must come before the Wait, or the held lookup could not end and the wait would run out after
  // 10 seconds.
  release.set_value();
  EXPECT_TRUE(group->Wait(std::chrono::seconds(10)));
  EXPECT_EQ(*answered, lookupBegan);
}

TEST(ProbeTest, OpensNoMoreSocketsAtOnceThanAllowed) {
  LogCapture log;
  auto listeners = accepting(4);
  auto results =
      probeAll(spread(listeners, 40), {.probeTimeout = std::chrono::seconds(2), .maxOpen = 3});
  expectAllMeasured(results);
  // The run logs on its one thread: started minus finished, in log order, is the number of
  // probes in progress.
  int inProgress = 0, most = 0;
  for (const auto& message : log.Messages()) {
    if (message.starts_with("IP Connection Check Started: ")) most = std::max(most, ++inProgress);
    if (message.starts_with("IP Connection Check Finished: ")) --inProgress;
  }
  EXPECT_EQ(most, 3);
  EXPECT_EQ(inProgress, 0);
}

#ifndef _WIN32
// The descriptor limit below which exactly `room` descriptor numbers are free: new descriptors
// take the lowest free numbers.
rlim_t limitLeavingRoomFor(int room) {
  std::set<int> held;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    held.insert(std::stoi(entry.path().filename().string()));
  }
  // The loop walks up from 0 and counts the gaps. With 0, 1, 2 and 5 held and room for 3, the free
  // numbers are 3, 4 and 6, so the result is 7: a descriptor limit is one more than the highest
  // number allowed.
  int limit = 0;
  // (The listing's own descriptor, closed since, counts as held: one more free number at most.)
  for (int free = 0; free < room; ++limit) {
    if (!held.contains(limit)) ++free;
  }
  return static_cast<rlim_t>(limit);
}
#endif

// A probe that could not get a socket is no unreachable server: with room for only a few more
// descriptors than the process holds, and more probes allowed at once than that, every probe
// still gets its result (it waits for a socket that another probe gives back, reachable or not).
TEST(ProbeTest, ProbesWithoutAFreeSocketWaitForOneInsteadOfFailing) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a limit on the process's open descriptors to make sockets run out: "
                  "Windows has no per-process socket limit that a test can lower";
#else
  LogCapture log;
  auto listeners = accepting(4);
  testing::ClosedPort closed;
  auto addresses = spread(listeners, 100);
  // Every second address refuses, so 50 probes succeed and 50 fail; both kinds must give their
  // socket back for the waiting ones.
  for (std::size_t i = 1; i < addresses.size(); i += 2) addresses[i] = closed.Address();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers only the soft limit, which a process may raise again up to its hard limit without
  // privileges. Twelve free numbers are far fewer than the 100 probes, and maxOpen at 1000 does
  // not hold them back, so sockets must run out.
  low.rlim_cur = limitLeavingRoomFor(12);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto results = probeAll(addresses, {.probeTimeout = std::chrono::seconds(2), .maxOpen = 1000});
  // Restored before the results are checked, so a failed check cannot leave later tests with the
  // low limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(results.size(), addresses.size());
  for (std::size_t i = 0; i < results.size(); i += 2) {
    EXPECT_GT(results[i], 0) << i;
    EXPECT_LT(results[i], kProbeFailedNs) << i;
    EXPECT_EQ(results[i + 1], kProbeFailedNs) << i + 1;  // refused
  }
  // Shows that sockets did run out; without this the test could pass with no probe having waited.
  EXPECT_FALSE(log.With("IP Connection Check Postponed").empty());
  EXPECT_EQ(log.With("IP Connection Check Error").size(), 50u);
#endif
}

TEST(FastServerDetectorTest, AddressesLeftWhenTheRunIsOutOfTimeStayAsTheyWere) {
  LogCapture log;
  IdleListener open(64);
  testing::ClosedPort closed;
  auto seeded = location("A", {{open.Address(), 12}, {closed.Address(), 99999}});
  seeded.Pings = {{"0.0.0.0", 12}};
  seeded.LastPingCheck = Checks{{"0.0.0.0", 5}};
  std::vector<ZIPEntry> list = {seeded};
  // A start limit of zero lets no probe begin. That is told apart from a run in which every probe
  // failed: the log says incomplete, not no network, and the old values stay.
  FastServerDetector(list, "", false, {.startLimit = std::chrono::milliseconds(0)});
  EXPECT_TRUE(sameEntries(list, {seeded}));
  for (const auto& message : log.Messages())
    EXPECT_FALSE(message.starts_with("IP Connection Check Started: ")) << message;
  EXPECT_EQ(log.With("IP Connection Check Incomplete: 2 of 2 servers not measured").size(), 1u);
  EXPECT_TRUE(log.With("IP Connection Check No Network: 2 servers and 2 errors").empty());
}

}  // namespace
}  // namespace vpnombrix::provider
