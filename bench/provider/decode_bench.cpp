// Decoding JSON from outside: provider answers through decode::Parse, and the client's server
// list as "/ombrix/pinger" reads it. Every body is about the given size (8 MiB by default, the
// largest request body the service reads), shaped as the costly cases are: one object with
// as many short keys as fit, many small objects, one long list, and a server entry whose
// "pings" object holds every key.
//
// The goal: any 8 MiB body decoded in under 1 s.
//
//   decode_bench [--benchmark_filter=...] ; the size in KiB is the benchmark's argument.
#include <benchmark/benchmark.h>

#include <string>

#include "provider/archive.hpp"
#include "provider/decode.hpp"

namespace {

using namespace vpnombrix;

// {"k0":"v","k1":"v",...} of about `bytes`.
std::string WideObject(std::size_t bytes) {
  std::string out = "{";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += "\"k" + std::to_string(i) + "\":\"v\"";
  }
  return out + "}";
}

// [{},{},...] of about `bytes`: the most objects a body can hold.
std::string TinyObjects(std::size_t bytes) {
  std::string out = "[";
  while (out.size() < bytes) out += out.size() > 1 ? ",{}" : "{}";
  return out + "]";
}

// [{"a":1,"b":"x"},...] of about `bytes`.
std::string ManyObjects(std::size_t bytes) {
  std::string out = "[";
  while (out.size() < bytes) {
    if (out.size() > 1) out += ',';
    out += R"({"a":1,"b":"x"})";
  }
  return out + "]";
}

// ["10.0.0.1",...] of about `bytes`.
std::string LongList(std::size_t bytes) {
  std::string out = "[";
  while (out.size() < bytes) {
    if (out.size() > 1) out += ',';
    out += "\"10.0.0.1\"";
  }
  return out + "]";
}

// One server entry whose "pings" hold every key: [{"name":"x","pings":{"0":1,"1":1,...}}].
std::string WidePings(std::size_t bytes) {
  std::string out = R"([{"name":"x","pings":{)";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += "\"" + std::to_string(i) + "\":1";
  }
  return out + "}}]";
}

template <std::string (*Make)(std::size_t)>
void BM_Parse(benchmark::State& state) {
  const std::string body = Make(static_cast<std::size_t>(state.range(0)) << 10);
  for (auto _ : state) {
    try {
      auto json = provider::decode::Parse(body);
      benchmark::DoNotOptimize(json);
    } catch (const provider::decode::DecodeError& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

template <std::string (*Make)(std::size_t)>
void BM_PingerBody(benchmark::State& state) {
  const std::string body = Make(static_cast<std::size_t>(state.range(0)) << 10);
  for (auto _ : state) {
    auto entries = provider::EntriesFromJson(body);
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// 8 MiB and, to see the growth, 1 MiB. Several runs of each: the first run of a size also pays
// for memory the process touches for the first time.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

BENCHMARK(BM_Parse<WideObject>)->Apply(Sizes);
BENCHMARK(BM_Parse<TinyObjects>)->Apply(Sizes);
BENCHMARK(BM_Parse<ManyObjects>)->Apply(Sizes);
BENCHMARK(BM_Parse<LongList>)->Apply(Sizes);
BENCHMARK(BM_PingerBody<WideObject>)->Apply(Sizes);
BENCHMARK(BM_PingerBody<WidePings>)->Apply(Sizes);
BENCHMARK(BM_PingerBody<ManyObjects>)->Apply(Sizes);

}  // namespace
