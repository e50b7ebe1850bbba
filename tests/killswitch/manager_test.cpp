// The kill switch's start, toggles and end: the exact netsh sequences run through the command
// interpreter under windir, the backup and its recovery, the messages and the errors returned.
#include "killswitch/manager.hpp"
#include "utils/system_paths.hpp"

#include <gtest/gtest.h>

#include "machine.hpp"
#include "support/named_case.hpp"

namespace vpnombrix::killswitch {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using vpnombrix::testing::CaseName;
using vpnombrix::testing::LogCapture;
using vpnombrix::testing::NamedCase;
using vpnombrix::testing::ScopedEnv;
using vpnombrix::testing::TempDir;
using vpnombrix::testing::WriteFile;

// Switches off the rules that exist when it runs, so it has to come before the kill switch adds
// its own: run later, it would disable those too.
const std::string kDisableRules = "netsh advfirewall firewall set rule all new enable=no";
const std::string kGateway10 =
    "netsh advfirewall firewall add rule name=\"VPNOmbrixKSGateway10\" remoteip=10.0.0.0/8 "
    "dir=out profile=any enable=yes action=allow";
const std::string kGateway172 =
    "netsh advfirewall firewall add rule name=\"VPNOmbrixKSGateway172\" remoteip=172.16.0.0/12 "
    "dir=out profile=any enable=yes action=allow";
const std::string kGateway192 =
    "netsh advfirewall firewall add rule name=\"VPNOmbrixKSGateway192\" "
    "remoteip=192.168.0.0/16 dir=out profile=any enable=yes action=allow";
const std::string kCore =
    "netsh advfirewall firewall set rule group=\"Core Networking\" new enable=yes";
// The group name is spelled as escaped bytes, so the expected command does not depend on the
// encoding of this source file.
const std::string kCoreRu =
    "netsh advfirewall firewall set rule group=\"\xD0\x9E\xD1\x81\xD0\xBD\xD0\xBE\xD0\xB2\xD1\x8B "
    "\xD1\x81\xD0\xB5\xD1\x82\xD0\xB5\xD0\xB9\" new enable=yes";
// The block and unblock texts differ only in the outbound word; inbound stays blocked in both.
const std::string kBlock =
    "netsh advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound";
const std::string kUnblock =
    "netsh advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound";
const std::string kReset = "netsh advfirewall reset";

// googletest builds a new fixture for each TEST_F, so recorded calls, scripted failures and log
// entries never carry over from one test to the next. Tests that need several independent runs
// make their own Machine inside the loop.
class KillswitchManager : public ::testing::Test {
 protected:
  // The start's steps after the backup, each with its message on failure.
  std::vector<std::pair<std::string, std::string>> startSteps() const {
    // The order is the order of execution, and positions matter: a test below fails steps by index
    // and expects 0 to 6 to stop the start, while 7 and 8, the core networking ones, do not. Four
    // steps share the "openvpn enable out" message, so a message alone does not identify a step.
    return {{kDisableRules, "Killswitch: disabling firewall rules"},
            {Machine::ServiceRule(), "Killswitch: service enable in"},
            {Machine::OpenVPNRule("in"), "Killswitch: openvpn enable in"},
            {Machine::OpenVPNRule("out"), "Killswitch: openvpn enable out"},
            {kGateway10, "Killswitch: openvpn enable out"},
            {kGateway172, "Killswitch: openvpn enable out"},
            {kGateway192, "Killswitch: openvpn enable out"},
            {kCore, "Killswitch: enabling core networking firewall rules"},
            {kCoreRu, "Killswitch: enabling core networking (RU) firewall rules"}};
  }
  // One export, nine rule steps and the block make 11 commands. The literal 11 in the tests below
  // is this length and has to change with it.
  std::vector<std::string> fullStart() const {
    std::vector<std::string> steps{m_.Export()};
    for (const auto& [text, message] : startSteps()) steps.push_back(text);
    steps.push_back(kBlock);
    return steps;
  }
  // Success gets a text of its own, so comparing it with an expected error fails readably instead
  // of dereferencing an error that is not there.
  static std::string errorText(const errortypes::Result<void>& r) {
    return r ? "<success>" : errortypes::ErrorText(*r.error());
  }
  // The one entry with this message: its level and its error field.
  std::pair<logger::Level, std::string> logged(const std::string& message) const {
    // An ASSERT cannot be used in a function that returns a value, so the count is only expected
    // and an empty result gets a placeholder, which keeps entries[0] from being read out of range.
    auto entries = m_.log_.With(message);
    EXPECT_EQ(entries.size(), 1u) << message;
    if (entries.empty()) return {logger::Level::Panic, "<none>"};
    return {entries[0].level, LogCapture::FieldText(entries[0], "error")};
  }

  // Must stay above manager_, which is built from its paths; members are initialised in order of
  // declaration.
  Machine m_;
  Manager manager_{m_.Paths()};
};

// Both managers run on the same machine, so their calls add up in one list and the expected
// sequence is the full start twice.
TEST_F(KillswitchManager, StartBacksUpAddsRulesAndBlocksWhateverTheAddresses) {
  for (const auto& ips : {std::vector<std::string>{}, std::vector<std::string>{"10.9.8.7", "x"}}) {
    Manager manager{m_.Paths()};
    ASSERT_TRUE(manager.Enable(ips, true, true));
    EXPECT_TRUE(manager.IsStarted());
  }
  auto expected = fullStart();
  // A separate copy is needed because a vector must not be given iterators into itself as the
  // range to insert.
  const auto once = expected;
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(m_.Steps(), expected);
  // The program is the interpreter under windir; the argument list goes to the log first.
  auto infos = m_.log_.Entries();
  std::erase_if(infos, [](const auto& e) { return e.level != logger::Level::Info; });
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0].message, "[" + m_.Cmd() + " /c " + m_.Export() + "]");
  // Two starts of 11 commands each, with one output entry per command.
  EXPECT_EQ(m_.log_.With("Output:\n").size(), 22u);
}

// The last argument decides the kind of call: true makes Enable a start and Disable an end, false
// makes either a mere toggle. A toggle without a start still returns success and leaves only a
// debug entry.
TEST_F(KillswitchManager, TogglesBeforeAStartDoNothing) {
  EXPECT_TRUE(manager_.Enable({"1.2.3.4"}, false, false));
  EXPECT_TRUE(manager_.Disable(false));
  EXPECT_TRUE(m_.Steps().empty());
  EXPECT_FALSE(manager_.IsStarted());
  EXPECT_EQ(logged("Not started and not start: ignoring KS").first, logger::Level::Debug);
  EXPECT_EQ(logged("Not started and not end: ignoring KS").first, logger::Level::Debug);
}

TEST_F(KillswitchManager, TogglesWhileStartedOnlySwitchTheOutboundPolicy) {
  ASSERT_TRUE(manager_.Enable({}, false, true));
  ASSERT_TRUE(manager_.Disable(false));
  ASSERT_TRUE(manager_.Enable({}, false, false));
  ASSERT_TRUE(manager_.Disable(false));
  auto expected = fullStart();
  expected.insert(expected.end(), {kUnblock, kBlock, kUnblock});
  EXPECT_EQ(m_.Steps(), expected);
  EXPECT_TRUE(manager_.IsStarted());
}

TEST_F(KillswitchManager, EndResetsRestoresAndDeletesTheBackup) {
  struct Case {
    bool importFails;
  };
  for (Case c : {Case{false}, Case{true}}) {
    Machine m;
    Manager manager{m.Paths()};
    ASSERT_TRUE(manager.Enable({}, false, true));
    // The fake export creates no file, so a test that needs a backup writes one after the start.
    WriteFile(m.Backup(), "exported rules");
    if (c.importFails) m.FailStep(m.Import(), 5);
    ASSERT_TRUE(manager.Disable(true)) << c.importFails;
    auto steps = m.Steps();
    // Drops the 11 commands of the start, leaving those of the end.
    steps.erase(steps.begin(), steps.begin() + 11);
    // The import has to follow the reset, which would otherwise wipe the restored rules.
    EXPECT_EQ(steps, (std::vector<std::string>{kReset, m.Import(), kUnblock}));
    EXPECT_FALSE(fs::exists(m.Backup()));
    EXPECT_FALSE(manager.IsStarted());
    // A failed import is logged but does not fail the end: the backup is deleted and the state
    // cleared in both cases.
    EXPECT_EQ(m.log_.With("Killswitch: firewall rules restore").size(), c.importFails ? 1u : 0u);
    // Toggles are ignored again.
    EXPECT_TRUE(manager.Enable({}, false, false));
    // 11 start commands plus 3 end commands; the toggle added none.
    EXPECT_EQ(m.Steps().size(), 14u);
  }
}

TEST_F(KillswitchManager, EndWithoutABackupResetsToDefaultsAndSucceeds) {
  ASSERT_TRUE(manager_.Enable({}, false, true));
  ASSERT_TRUE(manager_.Disable(true));
  auto steps = m_.Steps();
  EXPECT_EQ(std::vector<std::string>(steps.begin() + 11, steps.end()),
            (std::vector<std::string>{kReset, kUnblock}));
  EXPECT_EQ(logged("Killswith: firewall rules file not found").first, logger::Level::Error);
  EXPECT_FALSE(manager_.IsStarted());
}

// The reset is the end's first command. When it fails, neither import nor unblock runs, and the
// started state and backup both stay, so the end can be tried again.
TEST_F(KillswitchManager, EndWhoseResetFailsLeavesStateAndBackup) {
  ASSERT_TRUE(manager_.Enable({}, false, true));
  WriteFile(m_.Backup(), "exported rules");
  m_.FailStep(kReset, 4);
  auto result = manager_.Disable(true);
  EXPECT_EQ(errorText(result), "exit status 4");
  EXPECT_EQ(m_.Steps().back(), kReset);
  // The 11 start commands and the failed reset.
  EXPECT_EQ(m_.Steps().size(), 12u);
  EXPECT_TRUE(manager_.IsStarted());
  EXPECT_EQ(vpnombrix::testing::ReadFile(m_.Backup()), "exported rules");
  EXPECT_EQ(logged("Killswitch: firewall rules reset"),
            std::make_pair(logger::Level::Error, std::string("exit status 4")));
}

TEST_F(KillswitchManager, EachStopStepOfTheStartEndsItWithThatStepsError) {
  const auto steps = startSteps();
  // The first seven steps stop the start; then the block step.
  for (std::size_t failing = 0; failing <= 7; ++failing) {
    Machine m;
    Manager manager{m.Paths()};
    const bool block = failing == 7;
    const std::string text = block ? kBlock : steps[failing].first;
    const std::string message =
        block ? "Killswitch: blocking domain profile" : steps[failing].second;
    // Exit statuses run from 2 to 9, one per failing step, so the returned error shows which step
    // caused it.
    m.FailStep(text, static_cast<int>(failing) + 2);
    auto result = manager.Enable({}, false, true);
    EXPECT_EQ(errorText(result), "exit status " + std::to_string(failing + 2)) << text;
    // A start that fails part-way still counts as started.
    EXPECT_TRUE(manager.IsStarted()) << text;
    auto ran = m.Steps();
    EXPECT_EQ(ran.back(), text);
    // The export and the steps up to the failing one have run. For failing = 3, the outbound
    // OpenVPN rule, that is 1 + 4 = 5 calls. The block step comes after the two core networking
    // steps as well, hence 11.
    EXPECT_EQ(ran.size(), block ? 11u : failing + 2) << text;
    auto entries = m.log_.With(message);
    ASSERT_FALSE(entries.empty()) << message;
    // Takes the last entry because several steps share a message, so the exactly-one check of
    // logged is not used here.
    EXPECT_EQ(LogCapture::FieldText(entries.back(), "error"),
              "exit status " + std::to_string(failing + 2));
  }
}

// These are the only start steps whose errors are logged and then dropped; the block still follows
// them.
TEST_F(KillswitchManager, CoreNetworkingFailuresNeverStopAStart) {
  for (const auto& text : {kCore, kCoreRu}) m_.FailStep(text);
  EXPECT_TRUE(manager_.Enable({}, false, true));
  EXPECT_EQ(m_.Steps(), fullStart());
  EXPECT_EQ(logged("Killswitch: enabling core networking firewall rules").first,
            logger::Level::Error);
  EXPECT_EQ(logged("Killswitch: enabling core networking (RU) firewall rules").first,
            logger::Level::Error);
}

TEST_F(KillswitchManager, UnblockFailureIsReturned) {
  ASSERT_TRUE(manager_.Enable({}, false, true));
  m_.FailStep(kUnblock, 6);
  EXPECT_EQ(errorText(manager_.Disable(false)), "exit status 6");
  // Checked before the second Disable, because logged accepts exactly one entry and another failed
  // unblock would add to it.
  EXPECT_EQ(logged("Killswitch: unblocking domain profile").second, "exit status 6");
  EXPECT_EQ(errorText(manager_.Disable(true)), "exit status 6");
  // Unlike a failed reset, a failed unblock during an end returns its error with the started state
  // already cleared.
  EXPECT_FALSE(manager_.IsStarted());
}

// With no backup file there is nothing to recover from, so the export is not retried and its error
// ends the start before the first rule step.
TEST_F(KillswitchManager, BackupFailureWithoutAnEarlierBackupChangesNoRule) {
  m_.FailStep(m_.Export(), 3);
  EXPECT_EQ(errorText(manager_.Enable({}, false, true)), "exit status 3");
  EXPECT_EQ(m_.Steps(), std::vector<std::string>{m_.Export()});
  EXPECT_TRUE(manager_.IsStarted());
  EXPECT_EQ(logged("Killswitch: firewall rules backup").second, "exit status 3");
}

// A failed export that finds a backup file imports it, deletes it and exports again. Here the
// second export fails too, but the file is gone by then, so the loop stops. The different exit
// statuses show that the returned error is the export's 1 and not the import's 7.
TEST_F(KillswitchManager, StartOverAnEarlierBackupImportsDeletesAndExportsAgain) {
  WriteFile(m_.Backup(), "rules of an interrupted start");
  m_.FailStep(m_.Export(), 1);
  m_.FailStep(m_.Import(), 7);  // ignored
  EXPECT_EQ(errorText(manager_.Enable({}, false, true)), "exit status 1");
  EXPECT_EQ(m_.Steps(), (std::vector<std::string>{m_.Export(), m_.Import(), m_.Export()}));
  EXPECT_FALSE(fs::exists(m_.Backup()));
  auto messages = m_.log_.Messages();
  // Keeps only the recovery messages, so that their relative order can be compared. The recovery
  // import logs its output under "Output2:", and "failed" is what FailStep makes the interpreter
  // print.
  std::erase_if(messages, [](const std::string& text) {
    return text != "Rules file exists! Importing!" && text != "Rules file exists! Deleting!" &&
           text != "Killswitch: firewall rules backup" && !text.starts_with("Output2:");
  });
  EXPECT_EQ(messages, (std::vector<std::string>{"Rules file exists! Importing!", "Output2:\nfailed",
                                                "Rules file exists! Deleting!",
                                                "Killswitch: firewall rules backup"}));
  // The recovery import's argument list is not logged.
  EXPECT_TRUE(m_.log_.With("[" + m_.Cmd() + " /c " + m_.Import() + "]").empty());
}

// The backup path is made a folder with another folder inside, so it exists but a plain delete
// fails on it.
TEST_F(KillswitchManager, RecoveryLoopGivesUpAfterThreeExports) {
  // A backup that cannot be deleted: every failed export finds it again.
  fs::create_directories(m_.Backup() / "stuck");
  m_.FailStep(m_.Export(), 9);
  EXPECT_EQ(errorText(manager_.Enable({}, false, true)), "exit status 9");
  EXPECT_EQ(m_.Steps(), (std::vector<std::string>{m_.Export(), m_.Import(), m_.Export(),
                                                  m_.Import(), m_.Export()}));
  // Recovery runs only between exports, so three rounds give two imports. The backup failure
  // itself is logged once, for the whole loop.
  EXPECT_EQ(m_.log_.With("Rules file exists! Importing!").size(),
            static_cast<std::size_t>(kBackupRounds - 1));
  EXPECT_EQ(logged("Killswitch: firewall rules backup").second, "exit status 9");
}

struct WindirCase : NamedCase<WindirCase> {
  std::string prefix;  // before the folder
  std::string suffix;  // after the folder
};

class CommandInterpreter : public ::testing::TestWithParam<WindirCase> {};

TEST_P(CommandInterpreter, IsFoundUnderTheTrimmedWindowsDirectory) {
  Machine m;
  // Replaces the value that m has just set, so it must come after m and before the first
  // operation.
  ScopedEnv windir("windir", GetParam().prefix + m.windir_.Path().string() + GetParam().suffix);
  Manager manager{m.Paths()};
  ASSERT_TRUE(manager.Enable({}, false, true));
  // The fake interpreter exists only there.
  EXPECT_EQ(m.Steps().size(), 11u);
  EXPECT_EQ(utils::CommandInterpreterPath(), m.windir_.Path() / "System32" / "cmd.exe");
}

// In the last case the backslash is at the end only once the blank and newline after it are
// trimmed, so blanks have to go first.
INSTANTIATE_TEST_SUITE_P(Cases, CommandInterpreter,
                         ::testing::Values(WindirCase{{"AsIs"}, "", ""},
                                           WindirCase{{"Blanks"}, " \t", "  "},
                                           WindirCase{{"TrailingBackslash"}, "", "\\"},
                                           WindirCase{{"BackslashInsideBlanks"}, "  ", "\\ \n"}),
                         CaseName);

// The manager is made and started while windir is still good, so a path remembered from then would
// let the later unblock succeed.
TEST_F(KillswitchManager, InterpreterPathIsWorkedOutAtEveryOperation) {
  ASSERT_TRUE(manager_.Enable({}, false, true));
  TempDir elsewhere;
  ScopedEnv windir("windir", elsewhere.Path().string());
  // No interpreter there: the step cannot start, and its failure is the start error.
  auto result = manager_.Disable(false);
  ASSERT_FALSE(result);
  // Leaves out the first letter so that both "No such file" and "no such file" match.
  EXPECT_NE(errorText(result).find("o such file"), std::string::npos) << errorText(result);
  // Still the 11 start commands: the fake never ran, so it recorded nothing.
  EXPECT_EQ(m_.Steps().size(), 11u);
}

// The packet filter counts as enabled in every state of the kill switch, and asking runs no
// tool and writes nothing to the log.
TEST_F(KillswitchManager, PacketFilterIsReportedEnabledInEveryState) {
  // Unlike FailStep, this failure is used up by the first matching call, so repeating the same
  // operation later in the test succeeds.
  auto once = [&](const std::string& text) {
    m_.tools_.Script("cmd.exe",
                     {{"args", {"/c", text}}, {"exit", 1}, {"stdout", "failed"}, {"once", true}});
  };
  // Asking through a const reference makes the compiler confirm that the query needs no mutable
  // manager.
  const Manager& view = manager_;
  // Counts calls and log entries before and after the query, so that what earlier operations left
  // behind does not matter.
  auto check = [&](const std::string& state) {
    const auto calls = m_.Steps().size();
    const auto entries = m_.log_.Entries().size();
    EXPECT_TRUE(view.IsPFEnabled()) << state;
    EXPECT_EQ(m_.Steps().size(), calls) << state;
    EXPECT_EQ(m_.log_.Entries().size(), entries) << state;
  };
  check("never started");
  once(Machine::ServiceRule());
  ASSERT_FALSE(manager_.Enable({}, false, true));
  ASSERT_TRUE(manager_.IsStarted());
  check("start failed part-way");
  // Starting again while already started runs the whole sequence, and the service rule now
  // succeeds because its scripted failure is spent.
  ASSERT_TRUE(manager_.Enable({}, false, true));
  check("started and blocked");
  ASSERT_TRUE(manager_.Disable(false));
  check("started and open");
  // The first end fails at the reset and stays started; the second finds the reset working and
  // completes.
  once(kReset);
  ASSERT_FALSE(manager_.Disable(true));
  ASSERT_TRUE(manager_.IsStarted());
  check("end failed at the reset");
  ASSERT_TRUE(manager_.Disable(true));
  ASSERT_FALSE(manager_.IsStarted());
  check("ended");
}

}  // namespace
}  // namespace vpnombrix::killswitch
