// The configuration rewrite of one run (prepareConfig: the client's settings, then the unsafe
// directives) over texts of a given size. The goal: any 8 MiB text in under 100 ms.
//
//   Ordinary: a configuration as a provider ships it (options, remote lines, inline key
//             material in 64-character lines), repeated to the size.
//   UnclosedTags: "<a>" on every line, each an opening tag that never closes.
//   DistinctUnclosedTags: "<a0>", "<a1>", ... each a different tag that never closes.
//   ConnectionBlocks: <connection> blocks of options, each holding a tag that never closes.
//   LongComments: comment lines of the longest length read whole (254 bytes and a line feed).
//
// The argument is the size in KiB.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "logger/logger.hpp"
#include "profile/registry.hpp"

namespace {

using namespace vpnombrix;

std::string repeatTo(std::size_t size, auto&& next) {
  std::string text;
  text.reserve(size + 512);
  for (std::size_t i = 0; text.size() < size; ++i) text += next(i);
  text.resize(size);
  return text;
}

std::string ordinary(std::size_t size) {
  std::string key = "<ca>\n-----BEGIN CERTIFICATE-----\n";
  for (int i = 0; i < 20; ++i) key += std::string(64, 'A' + i % 26) + "\n";
  key += "-----END CERTIFICATE-----\n</ca>\n";
  const std::string options =
      "client\ndev tun\nproto udp\nremote 203.0.113.4 1194\nremote 198.51.100.9 1194\n"
      "remote-random\nresolv-retry infinite\nnobind\npersist-key\npersist-tun\n"
      "remote-cert-tls server\ncipher AES-256-GCM\nblock-outside-dns\nmssfix 0\n"
      "comp-lzo no\nverb 3\nauth-user-pass\n";
  return repeatTo(size, [&](std::size_t) { return options + key; });
}

std::string unclosedTags(std::size_t size) {
  return repeatTo(size, [](std::size_t) { return std::string("<a>\n"); });
}

std::string distinctUnclosedTags(std::size_t size) {
  return repeatTo(size, [](std::size_t i) { return "<a" + std::to_string(i) + ">\n"; });
}

std::string connectionBlocks(std::size_t size) {
  return repeatTo(size, [](std::size_t) {
    return std::string(
        "<connection>\nremote 203.0.113.4 1194\n<key>\nproto udp\nup /x\n</connection>\n");
  });
}

std::string longComments(std::size_t size) {
  return repeatTo(size, [](std::size_t) { return "#" + std::string(253, 'x') + "\n"; });
}

void run(benchmark::State& state, std::string (*make)(std::size_t)) {
  logger::ClearHooks();
  logger::SetOutput(nullptr);
  const auto dir = std::filesystem::temp_directory_path();
  auto registry = profile::Profiles::New(utils::Locations(false, dir, dir));
  const std::string text = make(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    state.PauseTiming();
    auto vpn = profile::Profile::New(
        registry,
        {.Id = "bench", .DataUDP = text, .IP = "203.0.113.4:1194", .TestingProtocol = "udp"});
    state.ResumeTiming();
    benchmark::DoNotOptimize(vpn->prepareConfig());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void sizes(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMillisecond)->Arg(64)->Arg(512)->Arg(8192);
}

BENCHMARK_CAPTURE(run, Ordinary, ordinary)->Apply(sizes);
BENCHMARK_CAPTURE(run, UnclosedTags, unclosedTags)->Apply(sizes);
BENCHMARK_CAPTURE(run, DistinctUnclosedTags, distinctUnclosedTags)->Apply(sizes);
BENCHMARK_CAPTURE(run, ConnectionBlocks, connectionBlocks)->Apply(sizes);
BENCHMARK_CAPTURE(run, LongComments, longComments)->Apply(sizes);

}  // namespace
