// The Tor client's HTTPS pages: through danted (standing in for Tor's SOCKS port) to a TLS
// origin on loopback whose certificate comes from a test authority made here. The page is
// fetched only when that authority is among the machine's trusted roots (OpenSSL's default
// locations, which SSL_CERT_FILE overrides; on Windows the machine's "ROOT" store).
#include <gtest/gtest.h>

#include "peers.hpp"
#include "provider_stand_in.hpp"
#include "support/test_support.hpp"
#include "tor/client.hpp"

namespace vpnombrix::tor {
namespace {

std::string readAll(Response& response) {
  std::string body;
  for (auto chunk = response.Read(); chunk && !chunk->empty(); chunk = response.Read()) {
    body += *chunk;
  }
  return body;
}

TEST(TorClientTest, HttpsPagesAreFetchedOnlyFromServersTheMachineTrusts) {
  if (auto why = testing::Danted::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::Danted danted;
  ASSERT_FALSE(danted.Address().empty());
  vpnombrix::testing::TempDir dir;
  auto certs = vpnombrix::testing::MakeTestCertificates(dir.Path());
  vpnombrix::testing::ProviderStandIn origin(
      certs.cert, certs.key, std::string(64, '0'), std::string(32, '0'),
      [](const vpnombrix::testing::ProviderRequest& request) {
        return vpnombrix::testing::ProviderReply{200, "page at " + request.path};
      });
  const std::string url = "https://" + origin.Address() + "/secure";
  const Client client = NewTorClient(danted.Address());

  {
    // No trusted root names the test authority.
    vpnombrix::testing::ScopedEnv roots("SSL_CERT_FILE", (dir / "no-such-bundle.pem").string());
    auto page = client.Get(url);
    ASSERT_FALSE(page);
    EXPECT_TRUE(origin.Requests().empty());
  }
  {
    vpnombrix::testing::TrustedRoot roots(certs.ca);
    if (!roots.Failure().empty()) {
      GTEST_SKIP() << "needs the test authority among the machine's trusted roots (on Windows "
                      "administrator rights; Wine's ROOT store keeps only the host's CA bundle): "
                   << roots.Failure();
    }
    auto page = client.Get(url);
    ASSERT_TRUE(page) << errortypes::MessageOf(*page.error());
    EXPECT_EQ((*page)->StatusCode(), 200);
    EXPECT_EQ(readAll(**page), "page at /secure");
    ASSERT_EQ(origin.Requests().size(), 1u);
  }
}

}  // namespace
}  // namespace vpnombrix::tor
