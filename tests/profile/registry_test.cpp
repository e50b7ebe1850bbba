// Profiles and their registry: identifiers, lookups, summaries, copies, waiting, the server
// probe, the JSON of a profile, and all of it under concurrent use.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "fixture.hpp"
#include "support/named_case.hpp"

namespace vpnombrix::profile {
namespace {

using namespace std::chrono_literals;
using vpnombrix::testing::CaseName;
using vpnombrix::testing::NamedCase;

// The first brace of each case below initialises the NamedCase base with the case's name, the rest
// fills config and the expected address.
struct FindCase : NamedCase<FindCase> {
  std::string config;
  std::string address;
};

class FindIPCases : public ::testing::TestWithParam<FindCase> {};

// FindIP returns the first numeric remote as address:port, or an empty string if no remote in the
// text has both a numeric address and a port.
TEST_P(FindIPCases, FindsTheFirstNumericRemote) {
  EXPECT_EQ(FindIP(GetParam().config), GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindIPCases,
    ::testing::Values(
        FindCase{
            {"FirstOfTwo"}, "remote 203.0.113.7 443\nremote 203.0.113.8 443", "203.0.113.7:443"},
        FindCase{{"HostNamesAreSkipped"},
                 "remote vpn.example 443\nremote 10.1.2.3 1194 udp",
                 "10.1.2.3:1194"},
        FindCase{{"OnlyHostNames"}, "remote a.example 443\nremote b.example 443", ""},
        FindCase{{"NoPort"}, "remote 10.1.2.3\nremote 10.1.2.4 x", ""},
        FindCase{{"TwoBlanks"}, "remote  10.1.2.3 443", ""},
        FindCase{{"InsideAWordAndBeforeText"}, "#xremote 10.1.2.3 443x", "10.1.2.3:443"},
        FindCase{{"Empty"}, "", ""}),
    CaseName);

TEST(FilterStr, KeepsOnlyAsciiLettersAndDigits) {
  EXPECT_EQ(FilterStr("vpn-1 (home)"), "vpn1home");
  // Dropped here are the dots, the slash, both UTF-8 bytes of the accented letter, the underscore
  // and the newline. The escape \xA9 ends before the x only because x is no hex digit; a letter
  // from a to f there would become part of it.
  EXPECT_EQ(FilterStr("../\xC3\xA9x_9\n"), "x9");
  EXPECT_EQ(FilterStr("---"), "");
}

TEST_F(ProfileTest, LookupsUseTheFilteredIdentifierAsGiven) {
  auto profile = Make({.Id = "vpn-1 (home)"});
  // Init replaces the Id by its filtered form, and that form becomes the key in the registry.
  // Without it the profile would be registered under the raw text.
  profile->Init();
  // Register returns the profile it has displaced, so null means that the identifier was free.
  EXPECT_EQ(registry_->Register(profile), nullptr);
  // GetProfile does not filter its argument: a caller holding the raw identifier has to filter it
  // first.
  EXPECT_EQ(registry_->GetProfile("vpn-1 (home)"), nullptr);
  EXPECT_EQ(registry_->GetProfile("vpn1home"), profile);
  auto snapshot = registry_->GetProfiles();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot.at("vpn1home"), profile);  // shared, not copied
  EXPECT_TRUE(registry_->Remove(*profile));
  EXPECT_TRUE(registry_->GetProfiles().empty());
  EXPECT_TRUE(snapshot.contains("vpn1home"));  // the snapshot is the caller's
}

// Remove compares the profile object, not only its Id. Both profiles are called "a", so a removal
// by Id alone would let a replaced run throw out the one that took its place.
TEST_F(ProfileTest, ARegistrationReplacesAndOnlyTheRegisteredProfileIsRemoved) {
  auto first = Make({.Id = "a"});
  auto second = Make({.Id = "a"});
  registry_->Register(first);
  EXPECT_EQ(registry_->Register(second), first);
  EXPECT_FALSE(registry_->Remove(*first));
  EXPECT_EQ(registry_->GetProfile("a"), second);
  EXPECT_TRUE(registry_->Remove(*second));
  // A second removal finds nothing and reports false instead of failing, so it can be repeated.
  EXPECT_FALSE(registry_->Remove(*second));
}

TEST_F(ProfileTest, SummariesFollowTheRegisteredStates) {
  // An empty registry counts as disconnected, and it does so again once the last profile is
  // removed.
  EXPECT_EQ(registry_->GetOmbrixStatus(), "disconnected");
  EXPECT_FALSE(registry_->GetStatus());
  auto a = Make({.Id = "a", .Status = "connecting"});
  registry_->Register(a);
  EXPECT_EQ(registry_->GetOmbrixStatus(), "connecting");
  EXPECT_FALSE(registry_->GetStatus());
  auto b = Make({.Id = "b", .Status = "connecting"});
  registry_->Register(b);
  b->SetStatus(kConnected);
  // One connected profile is enough for GetStatus, although a is still connecting.
  EXPECT_TRUE(registry_->GetStatus());
  registry_->Remove(*a);
  registry_->Remove(*b);
  EXPECT_EQ(registry_->GetOmbrixStatus(), "disconnected");
}

// Settings are carried over and the state of the run is reset. The source gives the fields of both
// groups non-default values, so a setting that is lost or a run state that leaks into the copy
// shows up below.
TEST_F(ProfileTest, CopyCarriesTheSettingsAndStartsAFreshRun) {
  auto source = Make({.Id = "my-vpn",
                      .DataTCP = "t",
                      .DataUDP = "u",
                      .PreferredProtocol = "auto",
                      .Username = "n",
                      .Password = "p",
                      .Reconnect = true,
                      .KillSwitch = true,
                      .DNS = "10.0.0.1",
                      .CustomDNS = true,
                      .HideVPNUsage = true,
                      .IP = "203.0.113.4:1194",
                      .TestingProtocol = "tcp",
                      .LaunchTCP = true,
                      .ActualProtocol = "tcp",
                      .Status = "connected",
                      .Timestamp = 1700000000,
                      .ServerAddr = "s",
                      .ClientAddr = "c",
                      .Attempts = 3,
                      .stop = true,
                      .stopped = true,
                      .lastAuthErr = std::chrono::system_clock::now(),
                      .remPaths = {"x"}});
  // The argument becomes the copy's TestingProtocol and overrides the source's "tcp";
  // PreferredProtocol stays "auto".
  auto copy = source->Copy("udp");
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy, source);
  const auto c = copy->Get();
  // The copy's Id is already filtered, while the source, on which Init was never called, keeps its
  // hyphen.
  EXPECT_EQ(c.Id, "myvpn");
  EXPECT_EQ(
      std::tie(c.DataTCP, c.DataUDP, c.PreferredProtocol, c.Username, c.Password, c.DNS, c.IP),
      std::make_tuple("t", "u", "auto", "n", "p", "10.0.0.1", "203.0.113.4:1194"));
  EXPECT_TRUE(c.Reconnect && c.KillSwitch && c.CustomDNS && c.HideVPNUsage);
  EXPECT_EQ(c.TestingProtocol, "udp");
  EXPECT_EQ(std::tie(c.ActualProtocol, c.Status, c.ServerAddr, c.ClientAddr),
            std::make_tuple("", "", "", ""));
  EXPECT_EQ(c.Timestamp, 0);
  EXPECT_EQ(c.Attempts, 0);
  EXPECT_FALSE(c.LaunchTCP || c.stop || c.stopped);
  EXPECT_EQ(c.lastAuthErr, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(c.remPaths.empty());
  // The copy belongs to the same registry object as its source, so it can take the source's place
  // there.
  EXPECT_EQ(copy->Registry(), registry_);
  EXPECT_EQ(source->Get().Id, "my-vpn");
  EXPECT_EQ(source->Get().Status, "connected");
}

// The texts, the user name, the password and the run file carry recognisable values; comparing the
// whole dump proves that none of them gets into the JSON. KillSwitch and CustomDNS are left unset
// to show that false values keep their keys.
TEST_F(ProfileTest, JsonHasExactlyTheTwelveKeysInOrderAndNoSecrets) {
  auto profile = Make({.Id = "p1",
                       .DataTCP = "TCP-CONFIG-TEXT",
                       .DataUDP = "UDP-CONFIG-TEXT",
                       .PreferredProtocol = "auto",
                       .Username = "USER-NAME",
                       .Password = "PASS-WORD",
                       .Reconnect = true,
                       .DNS = "10.0.0.1",
                       .HideVPNUsage = true,
                       .IP = "203.0.113.4",
                       .TestingProtocol = "udp",
                       .ActualProtocol = "udp",
                       .Status = "connected",
                       .Timestamp = 42,
                       .ServerAddr = "203.0.113.4",
                       .ClientAddr = "10.8.0.6",
                       .remPaths = {"RUN-FILE"}});
  const auto json = profile->ToJson();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // The order holds only while the JSON type keeps insertion order; one that sorts its keys would
  // put client_addr first. The extra parentheses keep the commas of the braced list from being
  // read as macro arguments.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "protocol", "reconnect", "status", "timestamp",
                                            "server_addr", "client_addr", "kill_switch", "dns",
                                            "custom_dns", "hide_vpn_usage", "ip"}));
  EXPECT_EQ(json.dump(),
            R"({"id":"p1","protocol":"udp","reconnect":true,"status":"connected",)"
            R"("timestamp":42,"server_addr":"203.0.113.4","client_addr":"10.8.0.6",)"
            R"("kill_switch":false,"dns":"10.0.0.1","custom_dns":false,"hide_vpn_usage":true,)"
            R"("ip":"203.0.113.4"})");
  // As an event's data, too.
  event::Payload payload{std::shared_ptr<const event::JsonSource>(profile)};
  // A payload that holds the profile as a JsonSource has to give the same JSON as the profile
  // itself.
  EXPECT_EQ(payload.ToJson(), json);
  EXPECT_EQ((OutputData{"p1", "line"}.ToJson().dump()), R"({"id":"p1","output":"line"})");
}

TEST_F(ProfileTest, WaitReturnsAtOnceWhenNotRunningAndOtherwiseAtTheEndOfTheRun) {
  auto profile = Make({.Id = "a"});
  profile->Wait();  // not running: returns, and the state can still be changed
  profile->beginRun();
  EXPECT_TRUE(profile->Running());
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      profile->Wait();
      ++released;
    });
  }
  // Gives the waiters time to block inside Wait. On a slow machine a late waiter only weakens the
  // next check and cannot make it fail, because its counter step comes after Wait.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(released, 0);
  // A single endRun has to release all three waiters, not just one.
  profile->endRun();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 3);
  EXPECT_FALSE(profile->Running());
}

// There is no pause between starting the waiter and ending the run, so over the rounds Wait may be
// entered before, during or after endRun. The run begins before the thread exists, so Wait cannot
// return merely because nothing has started.
TEST_F(ProfileTest, WaitNeverMissesTheEndOfARun) {
  for (int round = 0; round < 200; ++round) {
    auto profile = Make({.Id = "a"});
    profile->beginRun();
    std::thread waiter([&] { profile->Wait(); });
    profile->endRun();
    waiter.join();  // hangs if a waiter registered after the end is never released
  }
}

// The probe uses the first numeric remote of the TCP text. Without a TCP text, or with host names
// only, the answer is true and no connection is tried.
TEST_F(ProfileTest, IsConnectableProbesOnlyANumericTcpServer) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back below. The listening socket is
  // enough for a connection to succeed; nobody has to call accept.
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto open = std::to_string(acceptor.local_endpoint().port());
  boost::asio::ip::tcp::acceptor closing(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto closed = std::to_string(closing.local_endpoint().port());
  // Closing the acceptor leaves a port on which nothing listens. It was open together with the
  // first one until here, so the two ports differ.
  closing.close();

  struct Case {
    std::string tcp;
    std::string udp;
    bool connectable;
    std::string logged;
  };
  const Case cases[] = {
      {"", "remote 127.0.0.1 " + closed + "\n", true, "IsConnectable IP: true (udp)"},
      {"remote 127.0.0.1 " + open + "\n", "", true,
       "IsConnectable IP: 127.0.0.1:" + open + " - true"},
      // The UDP server is never probed.
      {"remote 127.0.0.1 " + closed + "\n", "remote 127.0.0.1 " + open + "\n", false,
       "IsConnectable IP: 127.0.0.1:" + closed + " - false"},
      // Host names only: nothing to probe, OpenVPN resolves and tries them itself.
      {"remote vpn.example.invalid 443\nremote other.example.invalid 443\n", "", true,
       "IsConnectable IP: true (no numeric remote)"},
      // A numeric remote after a named one is probed.
      {"remote vpn.example.invalid 443\nremote 127.0.0.1 " + closed + "\n", "", false,
       "IsConnectable IP: 127.0.0.1:" + closed + " - false"},
  };
  for (const auto& c : cases) {
    // The log collects the lines of all cases, so only those after this count belong to the
    // current one. Comparing them as a whole also proves that each call logs exactly one line.
    const auto before = log_.Messages().size();
    EXPECT_EQ(Make({.DataTCP = c.tcp, .DataUDP = c.udp})->IsConnectable(), c.connectable) << c.tcp;
    const auto messages = log_.Messages();
    EXPECT_EQ(std::vector(messages.begin() + static_cast<long>(before), messages.end()),
              std::vector<std::string>{c.logged})
        << c.tcp;
  }
}

// Request tasks, the run's tasks and the event stream use the registry and the profiles at
// once: registrations, removals, state changes, snapshots, summaries and JSON.
TEST_F(ProfileTest, ConcurrentUseKeepsEveryProfileAndItsJsonConsistent) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        // Four writers share two identifiers: writers 0 and 2 use p0, 1 and 3 use p1. They
        // therefore keep replacing each other's profiles.
        auto profile = Make({.Id = "p" + std::to_string(w % 2), .DataUDP = "x"});
        profile->beginRun();
        registry_->Register(profile);
        for (auto status : {kConnecting, kConnected, kDisconnecting}) {
          // The three fields change within one Modify, so a reader sees timestamp 100 together
          // with the address, or neither. Three separate changes would let ToJson catch a state in
          // between.
          profile->Modify([&](Profile::Fields& f) {
            f.Status = status;
            f.Timestamp = status == kConnected ? 100 : 0;
            f.ServerAddr = status == kConnected ? "203.0.113.4" : "";
          });
        }
        profile->SetStatus(kDisconnected);
        // Does nothing if the other writer has already replaced this profile. The last profile
        // registered under an identifier is not replaced any more, so its own writer removes it
        // and the registry ends up empty.
        registry_->Remove(*profile);
        // A reader may be blocked in Wait on this profile; without this call its join below would
        // hang.
        profile->endRun();
      }
    });
  }
  std::atomic<int> inconsistent{0};
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&] {
      while (!done) {
        (void)registry_->GetStatus();
        (void)registry_->GetOmbrixStatus();
        for (const auto& [id, profile] : registry_->GetProfiles()) {
          auto json = profile->ToJson();
          // Counts a JSON in which just one of the two values belongs to the connected state.
          if ((json["timestamp"] == 100) != (json["server_addr"] == "203.0.113.4")) ++inconsistent;
          if (json["id"] != id) ++inconsistent;
        }
        // The shared pointer keeps the profile alive during the wait, even when its writer has
        // removed it meanwhile.
        if (auto p = registry_->GetProfile("p0")) p->Wait();
      }
    });
  }
  // The first four threads are the writers. They have to finish before done is set, so that the
  // readers run against them to the end; joining the readers first would never return.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(inconsistent, 0);
  EXPECT_TRUE(registry_->GetProfiles().empty());
}

}  // namespace
}  // namespace vpnombrix::profile
