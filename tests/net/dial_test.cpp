#include "net/dial.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "errortypes/errortypes.hpp"
#include "http_client.hpp"

namespace vpnombrix::net {
namespace {

using namespace std::chrono_literals;

using testing::IdleListener;

// A port that nothing listens on: bound once, then released.
unsigned short closedPort() {
  IdleListener gone(1);
  return gone.Port();
}

std::string errorText(const errortypes::Result<>& result) {
  return result ? std::string{} : errortypes::ErrorText(*result.error());
}

TEST(DialTest, SplitHostPort) {
  struct Case {
    std::string address;
    std::string host;
    int port;  // -1: an error whose text contains `host`
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:443", "127.0.0.1", 443},
      {"localhost:8080", "localhost", 8080},
      {"example.onion:80", "example.onion", 80},
      {"[::1]:14245", "::1", 14245},
      {":443", "", 443},
      {"127.0.0.1", "address 127.0.0.1: missing port in address", -1},
      {"127.0.0.1:", "unknown port", -1},
      {"[::1]", "missing port", -1},
      {"[::1:80", "missing ']'", -1},
      {"", "missing port", -1},
      {"host:8080:80", "too many colons", -1},
      {"host:65536", "unknown port", -1},
      {"host:https", "unknown port", -1},
      {"host:-1", "unknown port", -1},
  };
  for (const auto& c : cases) {
    auto parts = SplitHostPort(c.address);
    if (c.port < 0) {
      ASSERT_FALSE(parts) << c.address;
      EXPECT_NE(errortypes::ErrorText(*parts.error()).find(c.host), std::string::npos)
          << c.address << ": " << errortypes::ErrorText(*parts.error());
    } else {
      ASSERT_TRUE(parts) << c.address << ": " << errortypes::ErrorText(*parts.error());
      EXPECT_EQ(parts->host, c.host) << c.address;
      EXPECT_EQ(parts->port, c.port) << c.address;
    }
  }
}

TEST(DialTest, ProbeSucceedsOnlyWhereSomethingListens) {
  IdleListener listening(16);
  auto reached = ProbeTcp(listening.Address(), 2s);
  EXPECT_TRUE(reached) << errorText(reached);

  auto refused = ProbeTcp("127.0.0.1:" + std::to_string(closedPort()), 2s);
  ASSERT_FALSE(refused);
  EXPECT_NE(errorText(refused).find("refused"), std::string::npos) << errorText(refused);

  auto noPort = ProbeTcp("127.0.0.1", 2s);
  ASSERT_FALSE(noPort);
  EXPECT_EQ(errorText(noPort), "address 127.0.0.1: missing port in address");
  auto noHost = ProbeTcp(":443", 2s);
  ASSERT_FALSE(noHost);
  EXPECT_EQ(errorText(noHost), "missing host in address");
}

// An address is connected to as it is, a host name (and a shorthand address, which only the
// system's lookup reads) through the resolver: each way reaches the listener.
TEST(DialTest, ProbeReachesAListenerByAddressOrByName) {
  IdleListener listening(16);
  const std::string port = std::to_string(listening.Port());
  for (const std::string host : {"127.0.0.1", "localhost", "127.1"}) {
    auto reached = ProbeTcp(host + ":" + port, 2s);
    EXPECT_TRUE(reached) << host << ": " << errorText(reached);
  }
}

// A listener whose accept queue is full drops new connection attempts, so the connect hangs
// until the probe's own limit ends it.
TEST(DialTest, ProbeGivesUpAtItsTimeLimit) {
  IdleListener full(0);
  full.Fill();
  auto started = std::chrono::steady_clock::now();
  auto hung = ProbeTcp(full.Address(), 300ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(hung);
  EXPECT_EQ(errorText(hung), "i/o timeout");
  EXPECT_GE(took, 300ms);
}

}  // namespace
}  // namespace vpnombrix::net
