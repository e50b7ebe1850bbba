// The output rules of an OpenVPN run (Profile::parseLine), fed line by line as the run's output
// pump hands them on, on a registered profile without a process, as the profile tests drive
// them. The hooks of the registry do nothing, its pauses are zero, and the profile never
// reconnects, so no rule launches OpenVPN or probes a server.
//
// Input: one byte choosing the preferred and the run's protocol, then OpenVPN's output; every
// line feed ends a line, empty lines are not handed on (as the pump does).
//
// Properties, after each line once the tasks it started have ended:
// - the line is forwarded: exactly one "output" event, the first, with the profile's identifier
//   and the line as it came;
// - the profile becomes "connected" only on a line with "Initialization Sequence Completed",
//   and then has its connection time, no restart attempts and the run's protocol as the actual
//   one; a "connected" event comes only while the profile is connected, and the first one only
//   after the completion line;
// - the state stays consistent: a known status, "connected" only with a connection time, the
//   attempts counted up by one at most and cleared only by the completion line, an address
//   only ever taken from the line that set it, and the client's settings untouched;
// - every event's JSON can be written as the event stream writes it.

#include <set>
#include <string>
#include <vector>

#include "common.hpp"
#include "event/event.hpp"
#include "profile/registry.hpp"

namespace vpnombrix::profile {

// The profile tests' way to the private rules.
struct RulesAccess {
  static void ParseLine(Profile& profile, std::string_view line) { profile.parseLine(line); }
};

}  // namespace vpnombrix::profile

namespace vpnombrix::fuzz {
namespace {

using namespace std::chrono_literals;
using profile::Profile;

constexpr std::string_view kCompletion = "Initialization Sequence Completed";

struct Rig {
  std::shared_ptr<tasks::TaskGroup> tasks = tasks::TaskGroup::Make();
  std::shared_ptr<profile::Profiles> registry;
  std::shared_ptr<event::Listener> listener = event::NewListener();

  Rig() {
    QuietLogger();
    profile::Environment environment;
    environment.SelfTest = [] {};
    environment.ResetNetwork = [] {};
    environment.KillStray = [] {};
    environment.ClearDNSCache = [] {};
    environment.tasks = tasks;
    environment.probeTimeout = 100ms;
    environment.waitSettle = 0ms;
    environment.restartPause = 0ms;
    environment.resetNetPause = 0ms;
    environment.cleanupHoldBack = 0ms;
    environment.addressFailureDelay = 0ms;
    registry = profile::Profiles::New(
        utils::Locations(false, ScratchDir() / "root", ScratchDir() / "machine"),
        std::move(environment));
    listener->Listen();
  }

  std::vector<event::EventPtr> Events() {
    return listener->TakeAll().value_or(std::vector<event::EventPtr>{});
  }
};

void checkLine(const Profile::Fields& before, const Profile::Fields& after,
               const std::vector<event::EventPtr>& events, std::string_view line,
               bool& seenCompletion) {
  const std::string shown = "after the line \"" + Shown(line) + "\"";
  const bool completion = line.find(kCompletion) != std::string_view::npos;
  if (completion) seenCompletion = true;

  static const std::set<std::string, std::less<>> kStates{
      "", std::string(profile::kConnecting), std::string(profile::kConnected),
      std::string(profile::kDisconnecting), std::string(profile::kDisconnected)};
  FUZZ_CHECK(kStates.contains(after.Status), "unknown status \"" + after.Status + "\" " + shown);

  const bool connected = after.Status == profile::kConnected;
  if (connected && before.Status != profile::kConnected) {
    FUZZ_CHECK(completion, "connected without the completion line, " + shown);
    FUZZ_CHECK(after.Attempts == 0, "connected with restart attempts left, " + shown);
    FUZZ_CHECK(after.ActualProtocol == after.TestingProtocol,
               "connected without the run's protocol, " + shown);
  }
  if (connected) FUZZ_CHECK(after.Timestamp > 0, "connected without a connection time, " + shown);

  FUZZ_CHECK(after.Attempts >= 0 && after.Attempts <= before.Attempts + 1,
             "attempts went from " + std::to_string(before.Attempts) + " to " +
                 std::to_string(after.Attempts) + " " + shown);
  if (after.Attempts < before.Attempts) {
    FUZZ_CHECK(completion && after.Attempts == 0, "attempts cleared without completion, " + shown);
  }
  if (after.ServerAddr != before.ServerAddr) {
    FUZZ_CHECK(!after.ServerAddr.empty() && line.find(after.ServerAddr) != std::string_view::npos,
               "server address \"" + Shown(after.ServerAddr) + "\" is not of the line, " + shown);
  }
  if (after.ClientAddr != before.ClientAddr) {
    FUZZ_CHECK(!after.ClientAddr.empty() && line.find(after.ClientAddr) != std::string_view::npos,
               "client address \"" + Shown(after.ClientAddr) + "\" is not of the line, " + shown);
  }
  FUZZ_CHECK(after.Id == before.Id && after.DataTCP == before.DataTCP &&
                 after.DataUDP == before.DataUDP && after.PreferredProtocol == before.PreferredProtocol &&
                 after.TestingProtocol == before.TestingProtocol && after.Reconnect == before.Reconnect,
             "the client's settings changed " + shown);

  FUZZ_CHECK(!events.empty() && events[0]->Type == "output",
             "the line was not forwarded first, " + shown);
  std::size_t outputs = 0;
  for (const auto& e : events) {
    const event::Json data = e->Data.ToJson();
    // As the event stream writes it.
    (void)e->ToJson().dump(-1, ' ', false, event::Json::error_handler_t::replace);
    if (e->Type == "output") {
      ++outputs;
      FUZZ_CHECK(data.is_object() && data.value("id", "") == after.Id &&
                     data.value("output", "") == line,
                 "the forwarded line differs from the line, " + shown);
    }
    if (e->Type == profile::kConnected) {
      FUZZ_CHECK(connected, "\"connected\" announced while " + after.Status + ", " + shown);
      FUZZ_CHECK(seenCompletion, "\"connected\" announced before any completion line, " + shown);
    }
  }
  FUZZ_CHECK(outputs == 1, std::to_string(outputs) + " output events " + shown);
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using namespace std::chrono_literals;
  static fuzz::Rig* rig = new fuzz::Rig();

  fuzz::Input input(data, size);
  const std::uint8_t choice = input.Byte();
  static const char* const kPreferred[] = {"auto", "udp", "tcp"};
  auto created = profile::Profile::New(
      rig->registry, {.Id = "fuzz1",
                      .DataTCP = "proto tcp",
                      .DataUDP = "proto udp",
                      .PreferredProtocol = kPreferred[choice % 3],
                      .Reconnect = false,
                      .TestingProtocol = (choice & 4) ? "tcp" : "udp",
                      .Status = std::string(profile::kConnecting)});
  created->Init();
  rig->registry->Register(created);
  (void)rig->Events();

  bool seenCompletion = false;
  while (!input.Empty()) {
    const std::string_view line = input.Part('\n');
    if (line.empty()) continue;
    const auto before = created->Get();
    profile::RulesAccess::ParseLine(*created, line);
    FUZZ_CHECK(rig->tasks->Wait(20s), "the rules' tasks did not end");
    fuzz::checkLine(before, created->Get(), rig->Events(), line, seenCompletion);
  }
  rig->registry->Remove(*created);
  FUZZ_CHECK(rig->tasks->Wait(20s), "the rules' tasks did not end");
  (void)rig->Events();
  return 0;
}
