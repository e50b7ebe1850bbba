// Resident memory and throughput of logging errors with their recorded stacks from many
// short-lived threads, as the service's request tasks do: 200 threads, 50 errors each, a few
// at a time. Resident memory (VmRSS) is printed before the first error, after the first, after
// 1,000 and after 10,000 errors; it must stay flat however many threads have come and gone.
// Before the threads, the main thread times its first error (which pays for whatever the
// process does once to name stack frames), the next one from the same place (its frames are
// named already) and one from another place (a frame not named before); these three are not
// counted in the figures that follow.
//
// Usage: error_log_bench [threads=200] [errors per thread=50] [threads at a time=4]
//                        [stop above this many MB of resident memory=6144]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "errortypes/errortypes.hpp"
#include "logger/logger.hpp"

namespace {

using namespace vpnombrix;

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Kept out of line so that every error records a stack of a few frames of our own.
[[gnu::noinline]] errortypes::ErrorPtr MakeError(int n) {
  return std::make_shared<errortypes::WriteError>(
      "bench: Failed to write the run file",
      errortypes::PlainCause("attempt " + std::to_string(n) + ": no space left on device"));
}

// A second place that makes errors, whose own frame the first errors never named.
[[gnu::noinline]] errortypes::ErrorPtr MakeOtherError(int n) {
  return std::make_shared<errortypes::ReadError>(
      "bench: Failed to read the status file",
      errortypes::PlainCause("attempt " + std::to_string(n) + ": input/output error"));
}

// Makes one error and logs it with its stack; the time taken, in microseconds.
[[gnu::noinline]] double TimeOneError(errortypes::ErrorPtr (*make)(int), int n) {
  const auto start = std::chrono::steady_clock::now();
  logger::Error("bench: Handler error", {{"error", make(n)}, {"path", "/connect"}});
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

void LogErrors(int count) {
  for (int i = 0; i < count; ++i) {
    logger::Error("bench: Handler error", {{"error", MakeError(i)}, {"path", "/connect"}});
  }
}

int Arg(int argc, char** argv, int index, int fallback) {
  return argc > index ? std::atoi(argv[index]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = Arg(argc, argv, 1, 200);
  const int perThread = Arg(argc, argv, 2, 50);
  const int atATime = std::max(1, Arg(argc, argv, 3, 4));
  const long limitKb = static_cast<long>(Arg(argc, argv, 4, 6144)) * 1024;

  char pattern[] = "/tmp/vpnombrix-error-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  ::setenv("VPNOMBRIX_MACHINE_DIR", dir.c_str(), 1);
  logger::Init(utils::Locations::Make(false));
  logger::SetOutput(nullptr);  // the log file only

  std::printf("threads=%d errors_per_thread=%d threads_at_a_time=%d\n", threads, perThread,
              atATime);
  std::printf("rss_kb before=%ld\n", ResidentKb());
  // The first two errors from one call, so that the second's stack is the first's.
  double sameUs[2] = {};
  for (int i = 0; i < 2; ++i) {
    sameUs[i] = TimeOneError(MakeError, -1 - i);
    if (i == 0) std::printf("rss_kb after_first=%ld\n", ResidentKb());
  }
  const double otherUs = TimeOneError(MakeOtherError, -3);
  std::printf("us first_error=%.1f next_error_same_place=%.1f next_error_other_place=%.1f\n",
              sameUs[0], sameUs[1], otherUs);
  const auto start = std::chrono::steady_clock::now();
  long logged = 0;
  bool printed1000 = false;
  bool stopped = false;
  for (int started = 0; started < threads && !stopped;) {
    std::vector<std::thread> wave;
    for (int i = 0; i < atATime && started < threads; ++i, ++started) {
      wave.emplace_back(LogErrors, perThread);
    }
    for (auto& t : wave) t.join();
    logged += static_cast<long>(wave.size()) * perThread;
    const long rss = ResidentKb();
    if (!printed1000 && logged >= 1000) {
      std::printf("rss_kb after_%ld=%ld\n", logged, rss);
      printed1000 = true;
    }
    if (rss > limitKb) {
      std::printf(
          "stopped: resident memory %ld kB over the limit after %ld errors from %d threads\n", rss,
          logged, started);
      stopped = true;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("rss_kb after_%ld=%ld\n", logged, ResidentKb());
  std::printf("errors=%ld seconds=%.2f us_per_error=%.1f\n", logged, seconds,
              seconds * 1e6 / static_cast<double>(logged));

  logger::ClearHooks();
  logger::SetOutput(stderr);
  std::filesystem::remove_all(dir);
  return stopped ? 2 : 0;
}
