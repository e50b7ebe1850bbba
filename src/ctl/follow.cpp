// The two commands that run until Ctrl+C: "events" (the WebSocket event stream) and "log -f"
// (the service log as it grows), and "log" without -f.
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "ctl/locate.hpp"
#include "ctl/log_text.hpp"
#include "ctl/session.hpp"
#include "ctl/state.hpp"
#include "platform/file.hpp"
#include "platform/signals.hpp"
#include "platform/time.hpp"

namespace vpnombrix::ctl {
namespace fs = std::filesystem;
namespace {

constexpr unsigned kDefaultLogLines = 20;
// How often a followed log is looked at, and how often the event watcher looks for Ctrl+C.
constexpr auto kLogPoll = std::chrono::milliseconds(250);
constexpr auto kSignalPoll = std::chrono::milliseconds(200);
constexpr std::uintmax_t kLogLimit = std::uintmax_t{64} << 20;

std::string clockNow() {
  const std::tm tm = platform::LocalTime(std::chrono::system_clock::now());
  char text[16];
  const std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return std::string(text, n);
}

// Prints the complete lines that the log gained past offset; a partial last line waits for
// its end. A log that became shorter was rotated: it is read from its start again.
void printGrowth(const fs::path& path, std::uintmax_t& offset, std::string& partial,
                 const std::function<void(std::string_view)>& print) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return;  // Missing for a moment while it rotates.
  if (size < offset) {
    offset = 0;
    partial.clear();
  }
  if (size == offset) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string piece(static_cast<std::size_t>(size - offset), '\0');
  in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
  piece.resize(static_cast<std::size_t>(in.gcount()));
  offset += piece.size();
  partial += piece;
  std::size_t start = 0;
  for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n', start)) {
    std::string_view line(partial.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    print(line);
    start = end + 1;
  }
  partial.erase(0, start);
}

}  // namespace

Outcome<> EventsCommand(Session& s) {
  auto client = s.Client();
  if (!client) return std::unexpected(client.error());
  // Before any thread of the command starts, so that Ctrl+C reaches the watcher below.
  platform::InstallSignalHandling();
  platform::SignalSubscription signals;
  StreamStopper stopper;
  std::atomic<bool> ended{false};
  std::thread watcher([&] {
    while (!ended) {
      if (signals.WaitFor(kSignalPoll)) {
        stopper.Stop();
        return;
      }
    }
  });
  const bool json = s.Json();
  auto followed = (*client)->Follow(
      [&](const std::string& message) {
        if (json) {
          s.Out() << message << "\n";
        } else {
          s.Out() << clockNow() << " " << DescribeEvent(message) << "\n";
        }
        // Nobody reads any more (the pipe closed): the same as Ctrl+C.
        if (!s.Out().flush()) stopper.Stop();
      },
      stopper);
  ended = true;
  watcher.join();
  return followed;
}

Outcome<> LogCommand(Session& s) {
  const Invocation& inv = s.Inv();
  auto path = LogPath(inv);
  if (!path) return std::unexpected(path.error());
  // Ctrl+C is watched for from the start, so that it never cuts a line in two.
  std::optional<platform::SignalSubscription> signals;
  if (inv.follow) {
    platform::InstallSignalHandling();
    signals.emplace();
  }
  std::uintmax_t offset = 0;
  auto content = platform::ReadFile(*path, kLogLimit);
  if (!content) {
    if (!inv.follow || content.error() != std::errc::no_such_file_or_directory) {
      return Fail(kServiceFailed, "cannot read the service log " + path->string() + ": " +
                                      content.error().message());
    }
  } else {
    offset = content->size();
    if (!s.Json()) {
      for (const auto& line : LastLines(*content, inv.lines.value_or(kDefaultLogLines))) {
        s.Out() << line << "\n";
      }
    } else {
      auto lines = nlohmann::json::array();
      for (auto& line : LastLines(*content, inv.lines.value_or(kDefaultLogLines))) {
        lines.push_back(std::move(line));
      }
      s.Out() << nlohmann::json{{"path", path->string()}, {"lines", lines}}.dump() << "\n";
    }
    s.Out().flush();
  }
  if (!inv.follow) return {};
  std::string partial;
  // With --json each new line is a JSON text of its own.
  auto print = [&](std::string_view line) {
    if (s.Json()) {
      s.Out() << nlohmann::json(line).dump() << "\n";
    } else {
      s.Out() << line << "\n";
    }
  };
  for (;;) {
    if (signals->WaitFor(kLogPoll)) return {};
    printGrowth(*path, offset, partial, print);
    // Nobody reads any more (the pipe closed): the same as Ctrl+C.
    if (!s.Out().flush()) return {};
  }
}

}  // namespace vpnombrix::ctl
