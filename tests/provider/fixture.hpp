#pragma once
// What the provider client tests share: the stand-in's certificates and cipher, and a client
// made for loopback addresses with shortened time limits.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "provider/client.hpp"
#include "settings/settings.hpp"
#include "provider_stand_in.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::testing {

// The stand-in's certificates, made once per test process: ca.pem (the trust anchor the client
// is given); server for 127.0.0.1 and wrong-ip for 127.0.0.2 only, both signed by it; stranger
// for 127.0.0.1, signed by an unrelated authority.
inline const std::filesystem::path& ProviderCerts() {
  static const TempDir dir;
  static const bool made = [] {
    MakeTestAuthority(dir.Path(), "ca", {{"server", {"127.0.0.1"}}, {"wrong-ip", {"127.0.0.2"}}});
    MakeTestAuthority(dir.Path(), "unrelated-ca", {{"stranger", {"127.0.0.1"}}});
    return true;
  }();
  (void)made;
  return dir.Path();
}
inline const std::string kKeyHex =
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
inline const std::string kIvHex = "000102030405060708090a0b0c0d0e0f";
inline const std::string kClientKey = "1234567";

// The group the test clients' DoAll workers run in: one per test program, whose end waits for
// it (workers_environment.cpp).
inline const std::shared_ptr<tasks::TaskGroup>& ClientTasks() {
  static const std::shared_ptr<tasks::TaskGroup> group = tasks::TaskGroup::Make();
  return group;
}

// One second of the client's time limits in these tests.
inline constexpr std::chrono::milliseconds kTestSecond{100};

inline provider::OmbrixAPI::Config TestConfig(std::vector<std::string> addresses) {
  provider::OmbrixAPI::Config config;
  config.addresses = std::move(addresses);
  config.clientKey = kClientKey;
  config.cipherKeyHex = kKeyHex;
  config.cipherIvHex = kIvHex;
  config.trustAnchor = ProviderCerts() / "ca.pem";
  config.second = kTestSecond;
  config.probeTimeout = std::chrono::milliseconds(500);
  config.tasks = ClientTasks();
  return config;
}

inline std::shared_ptr<provider::OmbrixAPI> TestClient(std::vector<std::string> addresses) {
  return std::make_shared<provider::OmbrixAPI>(TestConfig(std::move(addresses)));
}

// Deployment settings whose one API address is a stand-in's, with its cipher and trust anchor.
inline settings::Deployment StandInDeployment(const std::string& address) {
  settings::Deployment d;
  d.apiAddresses = {address};
  d.clientKey = kClientKey;
  d.cipherKeyHex = kKeyHex;
  d.cipherIvHex = kIvHex;
  d.providerTrustAnchor = ProviderCerts() / "ca.pem";
  return d;
}

// A stand-in with the trusted certificate for 127.0.0.1 (or the named one).
inline std::unique_ptr<ProviderStandIn> StandIn(ProviderHandler handler,
                                                const std::string& cert = "server") {
  return std::make_unique<ProviderStandIn>(ProviderCerts() / (cert + ".pem"),
                                           ProviderCerts() / (cert + ".key"), kKeyHex, kIvHex,
                                           std::move(handler));
}

// A stand-in that always gives the same reply.
inline std::unique_ptr<ProviderStandIn> Replying(ProviderReply reply,
                                                 const std::string& cert = "server") {
  return StandIn([reply](const ProviderRequest&) { return reply; }, cert);
}

}  // namespace vpnombrix::testing
