// The provider stand-in as a program of its own, for the Windows smoke suite: the service under
// Wine asks it for the provider's answers over TLS on loopback, as it would ask the provider.
//
//   provider-stand-in <folder> <port> <client key> <cipher key hex> <cipher vector hex>
//
// Makes a test authority and a server certificate for 127.0.0.1 in <folder> (ca.pem is the
// trust anchor the service's deployment names), serves the provider's methods
// (ProviderMethods) on 127.0.0.1:<port> (0: a free port), writes the port taken to
// <folder>/port once it listens, and appends each request it received, decrypted, to
// <folder>/requests.jsonl as one JSON line {"path", "params"}. Ends on SIGTERM or SIGINT.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "provider_stand_in.hpp"

namespace {

using vpnombrix::testing::ProviderMethods;
using vpnombrix::testing::ProviderStandIn;

// Written under a temporary name and renamed, so that a reader never sees half of it.
void writeAtomically(const std::filesystem::path& path, const std::string& text) {
  auto partial = path;
  partial += ".partial";
  std::ofstream(partial) << text;
  std::filesystem::rename(partial, path);
}

int run(const std::filesystem::path& dir, unsigned short port, const std::string& clientKey,
        const std::string& keyHex, const std::string& ivHex) {
  // Blocked before any thread starts, so that every thread leaves them to sigtimedwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const auto certs = vpnombrix::testing::MakeTestCertificates(dir);
  ProviderMethods methods{.clientKey = clientKey};
  // Server addresses of the kill switch's allow list; a server list archive of two locations.
  methods.allowedIp = "10.8.0.1,10.8.0.2";
  methods.archive = {{"1_tcp_Germany.ovpn", "client\nproto tcp\nremote 127.0.0.1 1\n"},
                     {"2_udp_Japan.ovpn", "client\nproto udp\nremote 127.0.0.1 2\n"}};
  ProviderStandIn standIn(certs.cert, certs.key, keyHex, ivHex, methods, port);
  writeAtomically(dir / "port", std::to_string(standIn.Port()) + "\n");

  std::ofstream log(dir / "requests.jsonl", std::ios::app);
  std::size_t written = 0;
  auto record = [&] {
    const auto requests = standIn.Requests();
    for (; written < requests.size(); ++written) {
      const auto& request = requests[written];
      log << nlohmann::json{{"path", request.path}, {"params", request.params}}.dump() << "\n";
    }
    log.flush();
  };
  const timespec pause{0, 100'000'000};
  for (;;) {
    siginfo_t info;
    const int signal = sigtimedwait(&stop, &info, &pause);
    record();
    if (signal == SIGTERM || signal == SIGINT) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: " << argv[0]
              << " <folder> <port> <client key> <cipher key hex> <cipher vector hex>\n";
    return 2;
  }
  try {
    return run(argv[1], static_cast<unsigned short>(std::stoul(argv[2])), argv[3], argv[4],
               argv[5]);
  } catch (const std::exception& e) {
    std::cerr << "provider-stand-in: " << e.what() << "\n";
    return 1;
  }
}
