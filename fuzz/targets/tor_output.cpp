// Tor's output as the Tor manager reads it (tor::TorManager): the process's output split into
// lines by the supervised program's reader (platform::ReadLines through supervise::Program),
// each line forwarded as an "output" event and checked for the line that means Tor is usable.
//
// Tor is played by a script that copies a named pipe to its output for the life of the fuzzing
// process, so one run of the manager serves every input: each input is written to the pipe,
// followed by a line feed and a marker line whose event ends the input.
//
// Properties:
// - the forwarded lines are the input's lines as the reader hands them on: split at line feeds,
//   a carriage return before the feed dropped, empty lines left out, a line of more than
//   supervise::kLineBuffer bytes in pieces of that size (the split written here from the
//   reader's description);
// - "connected" (after "update") is announced right after a forwarded ready line, and only
//   then; the manager's status is "connected" once a ready line has come.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "supervise/program.hpp"
#include "tor/manager.hpp"

namespace vpnombrix::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMarker = "vpnombrix-fuzz-end-of-input-";

struct Rig {
  std::shared_ptr<tasks::TaskGroup> tasks = tasks::TaskGroup::Make();
  std::shared_ptr<tor::TorManager> manager;
  std::shared_ptr<event::Listener> listener = event::NewListener();
  int pipe = -1;
  unsigned long inputs = 0;
  bool ready = false;

  Rig() {
    QuietLogger();
    const auto dir = ScratchDir() / "tor";
    std::filesystem::create_directories(dir);
    const auto fifo = dir / "output";
    FUZZ_CHECK(::mkfifo(fifo.c_str(), 0600) == 0, "no named pipe");
    // Read and write: never blocks, and the script never sees the end of its input.
    pipe = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    FUZZ_CHECK(pipe >= 0, "cannot open the named pipe");
    const auto script = dir / "tor.exe";
    std::ofstream(script) << "#!/bin/sh\nexec cat ./output\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    tor::ManagerOptions options;
    options.executable = script;
    options.workingDir = dir;
    manager = tor::TorManager::New(options, tasks);
    listener->Listen();
    FUZZ_CHECK(manager->Start(false).has_value(), "the fake Tor did not start");
  }
};

// The lines the reader hands on for text that ends with a line feed.
std::vector<std::string> readerLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed + 1);
    while (line.size() >= supervise::kLineBuffer) {
      lines.emplace_back(line.substr(0, supervise::kLineBuffer));
      line.remove_prefix(supervise::kLineBuffer);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using namespace std::chrono_literals;
  using fuzz::Shown;
  static fuzz::Rig* rig = new fuzz::Rig();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find(fuzz::kMarker) != std::string::npos) return 0;

  const std::string marker = std::string(fuzz::kMarker) + std::to_string(++rig->inputs);
  const std::string written = text + "\n" + marker + "\n";
  for (std::string_view rest = written; !rest.empty();) {
    const auto n = ::write(rig->pipe, rest.data(), rest.size());
    FUZZ_CHECK(n > 0, "cannot write to the named pipe");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  std::vector<event::EventPtr> events;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (bool end = false; !end;) {
    auto e = rig->listener->ReceiveFor(1s);
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "the marker line never came");
    if (!e) continue;
    const auto json = (*e)->Data.ToJson();
    if ((*e)->Type == "output" && json.value("output", "") == marker) {
      end = true;
    } else {
      events.push_back(*e);
    }
  }

  const auto expected = fuzz::readerLines(text + "\n");
  std::vector<std::string> forwarded;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    (void)e->ToJson().dump(-1, ' ', false, event::Json::error_handler_t::replace);
    if (e->Type == "output") {
      const auto json = e->Data.ToJson();
      FUZZ_CHECK(json.value("id", "x").empty(), "Tor's output carries an identifier");
      forwarded.push_back(json.value("output", ""));
      if (forwarded.back().find(tor::kReadyLine) != std::string::npos) rig->ready = true;
    } else if (e->Type == "connected") {
      FUZZ_CHECK(i >= 2 && events[i - 1]->Type == "update" && events[i - 2]->Type == "output" &&
                     events[i - 2]->Data.ToJson().value("output", "").find(tor::kReadyLine) !=
                         std::string::npos,
                 "\"connected\" announced without the ready line just before");
    }
  }
  FUZZ_CHECK(forwarded == expected, "the forwarded lines differ from the reader's lines of \"" +
                                        Shown(text) + "\": " + std::to_string(forwarded.size()) +
                                        " lines, expected " + std::to_string(expected.size()));
  FUZZ_CHECK((rig->manager->Status() == tor::kConnected) == rig->ready,
             "the status is \"" + rig->manager->Status() + "\"");
  return 0;
}
