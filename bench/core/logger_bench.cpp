// Cost of one log line: the whole file path (size query, rotation check, one write) under the
// logger's lock, and the formatting alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "logger/file_sender.hpp"
#include "logger/logger.hpp"

namespace {

using namespace vpnombrix;

// The service's logger writing into a fresh machine folder for the life of the object.
class FileLogger {
 public:
  FileLogger() {
    char pattern[] = "/tmp/vpnombrix-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("VPNOMBRIX_MACHINE_DIR", dir_.c_str(), 1);
    logger::Init(utils::Locations::Make(false));
    logger::SetOutput(nullptr);  // the file only; the console copy is not what is measured
  }
  ~FileLogger() {
    logger::ClearHooks();
    logger::SetOutput(stderr);
    std::filesystem::remove_all(dir_);
    ::unsetenv("VPNOMBRIX_MACHINE_DIR");
  }

 private:
  std::filesystem::path dir_;
};

void BM_LogLineToFile(benchmark::State& state) {
  FileLogger file;
  for (auto _ : state) {
    logger::Info("profile: Connecting", {{"profile_id", "a1b2c3"}, {"state", "connecting"}});
  }
}
BENCHMARK(BM_LogLineToFile);

// The commonest line of all: a handler's entry at debug level.
void BM_DebugLineToFile(benchmark::State& state) {
  FileLogger file;
  for (auto _ : state) logger::Debug("Handler: /ping");
}
BENCHMARK(BM_DebugLineToFile);

// The same line as the service writes it: to the file and its copy to standard error (here
// /dev/null, as when the service runs without a console).
void BM_DebugLineToFileAndConsole(benchmark::State& state) {
  FileLogger file;
  std::FILE* console = std::fopen("/dev/null", "w");
  std::setvbuf(console, nullptr, _IONBF, 0);  // unbuffered, as standard error is
  logger::SetOutput(console);
  for (auto _ : state) logger::Debug("Handler: /ping");
  logger::SetOutput(nullptr);
  std::fclose(console);
}
BENCHMARK(BM_DebugLineToFileAndConsole);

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
