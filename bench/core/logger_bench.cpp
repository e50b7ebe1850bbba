// Cost of one log line: the whole file path (size query, open, one write, close) under the
// logger's lock, and the formatting alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "logger/file_sender.hpp"
#include "logger/logger.hpp"

namespace {

using namespace vpnombrix;

void BM_LogLineToFile(benchmark::State& state) {
  char pattern[] = "/tmp/vpnombrix-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(pattern);
  ::setenv("VPNOMBRIX_MACHINE_DIR", dir.c_str(), 1);
  logger::Init();
  logger::SetOutput(nullptr);  // the file only; the console copy is not what is measured
  for (auto _ : state) {
    logger::Info("profile: Connecting", {{"profile_id", "a1b2c3"}, {"state", "connecting"}});
  }
  logger::ClearHooks();
  logger::SetOutput(stderr);
  std::filesystem::remove_all(dir);
  ::unsetenv("VPNOMBRIX_MACHINE_DIR");
}
BENCHMARK(BM_LogLineToFile);

void BM_FormatPlain(benchmark::State& state) {
  logger::Entry entry{std::chrono::system_clock::now(),
                      logger::Level::Info,
                      "profile: Connecting",
                      {{"profile_id", "a1b2c3"}, {"state", "connecting"}, {"attempt", 3}}};
  for (auto _ : state) benchmark::DoNotOptimize(logger::formatPlain(entry));
}
BENCHMARK(BM_FormatPlain);

void BM_BelowThreshold(benchmark::State& state) {
  logger::SetLevel(logger::Level::Info);
  for (auto _ : state) logger::Debug("Handler: /ping");
}
BENCHMARK(BM_BelowThreshold);

}  // namespace
