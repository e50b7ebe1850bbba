// Deployment settings: parsing of the file and the fallback to empty values.
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::settings {
namespace {

using testing::LogCapture;

// Relative anchors are joined to the folder given as the second argument, so "certs/provider.pem"
// becomes "/opt/svc/certs/provider.pem", while an absolute path stays as written. The unknown
// "_comment" member must not make the parse fail.
TEST(SettingsTest, ReadsEveryMemberAndResolvesRelativeAnchors) {
  auto parsed = Parse(R"({
    "_comment": "ignored",
    "api_addresses": ["127.0.0.1:1", "127.0.0.2:2"],
    "provider_address": "127.0.0.3",
    "client_key": "ck", "cipher_key_hex": "00ff", "cipher_iv_hex": "ff00",
    "self_test_addresses": ["127.0.0.1:9"],
    "resolver_address": "127.0.0.1:8",
    "provider_trust_anchor": "certs/provider.pem",
    "update_trust_anchor": "/abs/update.pem",
    "update_signer": "CN=Signer"
  })",
                      "/opt/svc");
  // An assertion rather than an expectation, because the lines below dereference the result.
  ASSERT_TRUE(parsed) << parsed.error()->what();
  EXPECT_EQ(parsed->apiAddresses, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.2:2"}));
  EXPECT_EQ(parsed->providerAddress, "127.0.0.3");
  EXPECT_EQ(parsed->clientKey, "ck");
  EXPECT_EQ(parsed->cipherKeyHex, "00ff");
  EXPECT_EQ(parsed->cipherIvHex, "ff00");
  EXPECT_EQ(parsed->selfTestAddresses, std::vector<std::string>{"127.0.0.1:9"});
  EXPECT_EQ(parsed->resolverAddress, "127.0.0.1:8");
  EXPECT_EQ(parsed->providerTrustAnchor, "/opt/svc/certs/provider.pem");
  EXPECT_EQ(parsed->updateTrustAnchor, "/abs/update.pem");
  EXPECT_EQ(parsed->updateSigner, "CN=Signer");
}

// Covers three kinds of failure: text that is not JSON, JSON that is not an object, and a member
// of the wrong type. For a list, both a bare text and a list holding a number are refused.
TEST(SettingsTest, RejectsMalformedFilesWithAReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"{not json", "not valid JSON"},
      {"[1,2]", "JSON object"},
      {R"({"api_addresses": "127.0.0.1"})", "\"api_addresses\" must be a list of texts"},
      {R"({"self_test_addresses": [1]})", "\"self_test_addresses\" must be a list of texts"},
      {R"({"client_key": 5})", "\"client_key\" must be a text"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.text, "/");
    ASSERT_FALSE(parsed) << c.text;
    std::string reason = parsed.error()->what();
    // Only a part of the message is looked for, so the wording around it may change, but the
    // member's name must appear.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
}

// Load does not report failure to its caller: it returns a Deployment with empty values, and the
// log line is the only sign.
TEST(SettingsTest, AMissingOrMalformedFileLogsOneLineAndGivesEmptyValues) {
  testing::TempDir dir;
  testing::WriteFile(dir / "bad.json", "{\"api_addresses\": [");
  for (const auto& name : {"missing.json", "bad.json"}) {
    // Made anew for each file, so that the count of one entry holds per load.
    LogCapture log;
    Deployment d = Load(dir / name);
    EXPECT_TRUE(d.apiAddresses.empty());
    EXPECT_TRUE(d.selfTestAddresses.empty());
    EXPECT_TRUE(d.updateSigner.empty());
    auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u) << name;
    EXPECT_EQ(entries[0].level, logger::Level::Error);
    EXPECT_TRUE(entries[0].message.starts_with("settings: Deployment settings")) << name;
  }
}

// Gathers all addresses of the development file into one list, so a single loop can check them.
TEST(SettingsTest, TheDevelopmentFileIsLoopbackOnly) {
  auto parsed = Parse(testing::ReadFile(VPNOMBRIX_DEVELOPMENT_SETTINGS), "/");
  ASSERT_TRUE(parsed) << parsed.error()->what();
  std::vector<std::string> all = parsed->apiAddresses;
  all.push_back(parsed->providerAddress);
  all.insert(all.end(), parsed->selfTestAddresses.begin(), parsed->selfTestAddresses.end());
  all.push_back(parsed->resolverAddress);
  // An empty list would add nothing to the loop below and pass unnoticed, so it is ruled out here.
  EXPECT_FALSE(parsed->selfTestAddresses.empty());
  EXPECT_FALSE(parsed->resolverAddress.empty());
  // The test is on the text, so a host name such as "localhost" fails, and so does an empty
  // address.
  for (const auto& address : all) EXPECT_TRUE(address.starts_with("127.")) << address;
}

}  // namespace
}  // namespace vpnombrix::settings
