// The server list from a configuration archive, without the download: an archive of OpenVPN
// configurations is built in memory first (deflated members of about 8 KB: a few "remote"
// lines and inline key material that does not compress much), then only ReadArchive is timed,
// which is the part of Configs between the download and the reachability run. Reports the
// median, best and worst of the runs and what the list holds.
//
// The goal: 500 members of 8 KB in under 100 ms.
//
//   archive_bench [members=500] [member bytes=8192] [runs=21]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "logger/logger.hpp"
#include "provider/archive.hpp"
#include "zip_builder.hpp"

namespace {

using namespace vpnombrix;
using Clock = std::chrono::steady_clock;

// Deterministic base64-looking text: certificates and keys inside the configurations.
std::string KeyLines(std::uint64_t seed, std::size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < bytes) {
    for (int i = 0; i < 64 && out.size() < bytes; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out += kAlphabet[x & 63];
    }
    out += '\n';
  }
  return out;
}

// One configuration of about `bytes` bytes with three usable remote lines.
std::string Configuration(int n, bool udp, std::size_t bytes) {
  std::string text = fmt::format(
      "client\ndev tun\nproto {0}\nremote 10.{1}.{2}.1 {3} {0}\nremote 10.{1}.{2}.2 {3} {0}\n"
      "remote 10.{1}.{2}.3 {3} {0}\nremote-random\nresolv-retry infinite\nnobind\n"
      "persist-key\npersist-tun\ncipher AES-256-CBC\nauth SHA256\nverb 3\n",
      udp ? "udp" : "tcp", n / 250, n % 250, udp ? 1194 : 443);
  const std::size_t wrapper = std::string("<ca>\n</ca>\n").size();
  text += "<ca>\n" +
          KeyLines(static_cast<std::uint64_t>(n) * 2 + (udp ? 1 : 0),
                   bytes > text.size() + wrapper ? bytes - text.size() - wrapper : 0) +
          "</ca>\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int members = argc > 1 ? std::max(2, std::atoi(argv[1])) : 500;
  const std::size_t bytes = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 8192;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 21;
  logger::ClearHooks();
  logger::SetOutput(nullptr);
  logger::SetLevel(logger::Level::Info);

  // Locations with a TCP and a UDP member each; ten cities per country, so most countries
  // become groups; one double-VPN country.
  std::vector<testing::ZipMember> zip;
  std::size_t unpacked = 0;
  for (int i = 0; zip.size() < static_cast<std::size_t>(members); ++i) {
    const int location = i / 2;
    const bool udp = i % 2 == 1;
    const std::string country =
        location < 5 ? "DoubleVPN" : fmt::format("Country_{}", location / 10);
    const std::string name = fmt::format("ovpn_{}_{}#City_{}{}.ovpn", udp ? "udp" : "tcp", country,
                                         location % 10, udp ? "_udp" : "");
    zip.push_back({name, Configuration(location, udp, bytes)});
    unpacked += zip.back().content.size();
  }
  const std::string archive = testing::BuildZip(zip);
  std::printf("archive: %d members, %zu bytes unpacked, %zu bytes packed\n", members, unpacked,
              archive.size());

  std::vector<double> ms;
  std::size_t entries = 0, cities = 0, remotes = 0;
  for (int run = 0; run <= runs; ++run) {
    const auto started = Clock::now();
    auto list = provider::ReadArchive(archive, "127.0.0.1");
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!list) {
      std::fprintf(stderr, "the archive was not read: %s\n", list.error()->what());
      return 1;
    }
    if (run == 0) {
      // The first run warms the allocator and caches; it is not counted.
      entries = list->size();
      for (const auto& e : *list) {
        cities += e.Cities.size();
        for (const auto& c : e.Cities) remotes += c.TcpRemoteIps.size() + c.UdpRemoteIps.size();
        remotes += e.TcpRemoteIps.size() + e.UdpRemoteIps.size();
      }
      continue;
    }
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("list: %zu entries, %zu cities, %zu remote addresses\n", entries, cities, remotes);
  std::printf("ReadArchive over %d runs: median %.2f ms, best %.2f ms, worst %.2f ms\n", runs,
              ms[ms.size() / 2], ms.front(), ms.back());
  return 0;
}
