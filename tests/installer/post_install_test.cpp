// The built helper's post-install and pre-uninstall, in the build that does not pause between
// stopping and deleting the services (the command line's five seconds are checked in
// dispatch_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>

#include "expected_settings.hpp"
#include "log_entries.hpp"
#include "machine.hpp"
#include "platform/registry.hpp"

namespace vpnombrix::installer::test {
namespace {

using vpnombrix::testing::ReadFile;
using vpnombrix::testing::ToolCall;
using vpnombrix::testing::WriteFile;
using Entries = std::vector<std::string>;
namespace registry = platform::registry;

constexpr std::string_view kPI = "Post Install";
constexpr std::string_view kPU = "Pre Uninstall";
// Post-install's closing order. Expected calls are compared in sequence, so the order matters;
// pre-uninstall closes the same programs in another order and passes its own lists.
const std::vector<std::string> kServicesNames = {"vpnombrix.exe", "vpnombrix-service.exe",
                                                 "openvpn.exe"};

// Adds one expected taskkill run for each name, in the order given.
void ForceClose(Flow& flow, std::string_view prefix, const std::vector<std::string>& names) {
  for (const auto& name : names) flow.Taskkill(prefix, name);
}

// Post-install up to the service executable step (steps after the log is opened).
void ServiceStepsBeforeExecutable(Flow& flow) {
  // Programs are closed and services stopped twice before the services are deleted, and the
  // programs are closed once more after that. This makes fifteen tool runs: three closes, two
  // stops, three closes, two stops, two deletes, three closes.
  ForceClose(flow, kPI, kServicesNames);
  flow.Sc(kPI, {"stop", "vpnombrix"});
  flow.Sc(kPI, {"stop", "VPNOmbrixService"});
  ForceClose(flow, kPI, kServicesNames);
  flow.Sc(kPI, {"stop", "vpnombrix"});
  flow.Sc(kPI, {"stop", "VPNOmbrixService"});
  flow.Sc(kPI, {"delete", "vpnombrix"});
  flow.Sc(kPI, {"delete", "VPNOmbrixService"});
  ForceClose(flow, kPI, kServicesNames);
}

void ServiceStepsAfterExecutable(Flow& flow, const Machine& machine) {
  // sc.exe wants an option's name with its equals sign and the option's value as separate words,
  // so "binpath=" and the path are two arguments, as are "start=" and "auto".
  flow.Sc(kPI, {"create", "VPNOmbrixService",
                "binpath=", (machine.Root() / "vpnombrix-service.exe").string(), "start=", "auto"});
  flow.Sc(kPI, {"start", "VPNOmbrixService"});
}

// The driver step runs beside the service steps; its calls and entries are checked apart
// from theirs, and its calls must come after the second force-close.
struct Split {
  // Driver calls are kept whole because their folder and start time are checked too. The other
  // calls are kept as lines, ready to compare with a Flow's calls, and otherEnds holds their end
  // times at the same indexes.
  std::vector<ToolCall> driverCalls;
  std::vector<std::string> otherCalls;
  std::vector<long long> otherEnds;
};

// Keeps the recorded order within each group. Where driver calls fall among the service calls can
// differ between runs, so one combined list could not be compared with a fixed expectation.
Split SplitCalls(const std::vector<ToolCall>& calls) {
  Split split;
  for (const auto& call : calls) {
    if (call.name == "tapinstall.exe") {
      split.driverCalls.push_back(call);
    } else {
      split.otherCalls.push_back(call.Line());
      split.otherEnds.push_back(call.endNs);
    }
  }
  return split;
}

// Recognises the entries of the helper running itself by the logged path. The blank at the end
// closes the path, so a longer path that merely begins the same way does not match. The prefix
// repeats the text of kPI and must change with it.
bool IsDriverEntry(const Machine& machine, const std::string& entry) {
  return entry.starts_with("Post Install command output " + machine.Self() + " ");
}

// Takes the entries by value, so the removal works on a copy and the caller can still pass the
// full log to the driver checks.
Entries WithoutDriverEntries(const Machine& machine, Entries entries) {
  std::erase_if(entries, [&](const auto& e) { return IsDriverEntry(machine, e); });
  return entries;
}

Entries DriverEntries(const Machine& machine, const Entries& entries) {
  Entries driver;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(driver),
               [&](const auto& e) { return IsDriverEntry(machine, e); });
  return driver;
}

// The helper starts itself twice, to remove the driver and then to install it. The argument list
// repeats the program's path as its first word.
Entries ExpectedDriverEntries(const Machine& machine) {
  return {ToolEntry(kPI, machine.Self(), {machine.Self(), "tuntap", "uninstall"}),
          ToolEntry(kPI, machine.Self(), {machine.Self(), "tuntap", "install"})};
}

// Checks the two tapinstall.exe runs behind the driver step and the log of the second. A failed
// ASSERT returns from this function alone, and the calling test carries on with its own checks.
void ExpectDriverReinstalled(const Machine& machine, const Split& split) {
  // Guards the indexing below: with fewer than two calls there would be nothing to look at.
  ASSERT_EQ(split.driverCalls.size(), 2u);
  EXPECT_EQ(split.driverCalls[0].Line(), "tapinstall.exe remove tap0901");
  EXPECT_EQ(split.driverCalls[1].Line(), "tapinstall.exe install OemVista.inf tap0901");
  // OemVista.inf is passed without a folder, so the install can find it only if the tool runs in
  // the driver folder.
  for (const auto& call : split.driverCalls) EXPECT_EQ(fs::path(call.cwd), machine.TuntapDir());
  // Started once the second force-close (the sixth tool run) has ended.
  ASSERT_GE(split.otherEnds.size(), 6u);
  EXPECT_GT(split.driverCalls[0].startNs, split.otherEnds[5]);
  // The second driver run started its log afresh: nothing of the longer removal log is left.
  EXPECT_EQ(
      machine.Log("vpnombrix-tuntap.log"),
      (Entries{
          "TUNTAP Installer: started", "TUNTAP Installer: root dir " + machine.Root().string(),
          "TUNTAP Installer: installer path " + machine.TuntapDir().string() + "/tapinstall.exe",
          "TUNTAP Installer: install output: \n ", "TUNTAP Installer: finished"}));
}

// The migration follows the driver step: both driver entries come before its heading.
void ExpectDriverEntriesBeforeMigration(const Machine& machine, const Entries& log) {
  // The heading has to be found before the log is cut there. Without it the range would be the
  // whole log, and the comparison could pass with no migration at all.
  auto heading = std::find(log.begin(), log.end(), "--- MIGRATING FROM OLD VERSION ---");
  ASSERT_NE(heading, log.end());
  // Looks at the part before the heading, so a driver entry logged later would be lacking here and
  // fail the comparison.
  EXPECT_EQ(DriverEntries(machine, Entries(log.begin(), heading)), ExpectedDriverEntries(machine));
}

// Reads the compatibility flag stored for the client's executable, whose full path is the value's
// name. The result is empty both when the key is missing and when the key lacks this value, so a
// test that must tell these apart has to open the key itself.
std::optional<std::string> CompatibilityFlag(const Machine& machine) {
  auto key = registry::Key::Open(registry::Hive::CurrentUser, std::string(kLayersKey));
  if (!key) return std::nullopt;
  auto value = key->GetString((machine.Root() / "VPN Ombrix.exe").string());
  if (!value) return std::nullopt;
  return *value;
}

// The purge log for a profile without a virtual store: one entry for each program folder, the x86
// one first, with two blanks after the colon.
Entries PurgeNothingFound(const Machine& machine) {
  fs::path store = machine.Profile() / "AppData" / "Local" / "VirtualStore";
  return {"Virtual Space Not Found:  " + (store / "Program Files (x86)" / "VPN Ombrix").string(),
          "Virtual Space Not Found:  " + (store / "Program Files" / "VPN Ombrix").string()};
}

// Starts with just the new service executable and old settings holding a code, and follows both to
// their final places.
TEST(PivexPostInstall, FreshInstallPutsTheNewExecutableInPlaceRegistersTheServiceAndMigrates) {
  Machine machine(Helper::ShortStopWait);
  machine.AnswerNothingRunningAndNoOldService();
  // The old and the new service are both unknown here, so stop and delete fail for each. The exit
  // code 36 is what remains of 1060 in the eight bits of a POSIX exit status: 1060 - 4 * 256 = 36.
  machine.Answer("sc.exe", {"stop", "VPNOmbrixService"}, "[SC] OpenService FAILED 1060:\n", 36);
  machine.Answer("sc.exe", {"delete", "VPNOmbrixService"}, "[SC] OpenService FAILED 1060:\n", 36);
  machine.Answer("sc.exe", {"start", "VPNOmbrixService"}, "SERVICE_NAME: VPNOmbrixService\n", 0);
  WriteFile(machine.Root() / "vpnombrix-service-new.exe", "new service");
  fs::path oldSettings = machine.ProgramData() / "vpnombrix" / "settings.xml";
  fs::create_directories(oldSettings.parent_path());
  WriteFile(oldSettings, "<?xml version=\"1.0\"?>\n<Settings><Code>XK81ab</Code></Settings>\n");

  auto result = machine.Pivex({"post_install"});
  EXPECT_EQ(result.exitCode, 0);
  // The helper prints nothing itself; the tools' output has to turn up in the log instead.
  EXPECT_EQ(result.output, "");

  Flow flow(machine);
  ServiceStepsBeforeExecutable(flow);
  // Both entries belong between the last force-close and the creation of the service: the missing
  // executable is noted first, then the new one found.
  flow.Entry("Post Install no vpnombrix-service.exe");
  flow.Entry("Post Install found vpnombrix-service-new.exe");
  ServiceStepsAfterExecutable(flow, machine);
  flow.Entry("--- MIGRATING FROM OLD VERSION ---");
  flow.Entry("Successfully created new settings file");
  flow.Entry("Removing VPN Ombrix");

  Split split = SplitCalls(machine.Tools().Calls());
  EXPECT_EQ(split.otherCalls, flow.calls);
  ExpectDriverReinstalled(machine, split);
  Entries log = machine.Log("vpnombrix-post-install.log");
  EXPECT_EQ(WithoutDriverEntries(machine, log), flow.entries);
  ExpectDriverEntriesBeforeMigration(machine, log);
  EXPECT_EQ(machine.Log("vpnombrix-purge.log"), PurgeNothingFound(machine));
  // With no service executable installed there is nothing to update, so the service update and its
  // log must not come into play.
  EXPECT_FALSE(fs::exists(machine.Temp() / "vpnombrix-service-update.log"));

  EXPECT_EQ(ReadFile(machine.Root() / "vpnombrix-service.exe"), "new service");
  EXPECT_FALSE(fs::exists(machine.Root() / "vpnombrix-service-new.exe"));
  // Neither the "-new" name nor the ".tmp" name may be left once the executable is in place.
  EXPECT_FALSE(fs::exists(machine.Root() / "vpnombrix-service.exe.tmp"));
  EXPECT_EQ(CompatibilityFlag(machine), "RunAsInvoker");
  EXPECT_TRUE(fs::is_directory(machine.DataDir()));
  EXPECT_EQ(ReadFile(machine.AppData() / "vpnombrix" / "vpnombrix.json"),
            ExpectedSettings("XK81ab"));
  EXPECT_FALSE(fs::exists(oldSettings));
}

// With an executable already installed, post-install goes through the service update, which logs
// to a file of its own. The old settings are made invalid on purpose, so the same run also shows
// that a failed migration leaves them alone.
TEST(PivexPostInstall, UpdateSwapsTheExecutablesThroughTheServiceUpdateAndItsOwnLog) {
  Machine machine(Helper::ShortStopWait);
  machine.AnswerNothingRunningAndNoOldService();
  // The old content is longer than the new, so overwriting it without cutting the file would leave
  // a tail and fail the comparison at the end.
  WriteFile(machine.Root() / "vpnombrix-service.exe", "old service, longer than the new one");
  WriteFile(machine.Root() / "vpnombrix-service-new.exe", "new service");
  // The data folder exists beforehand here, unlike in the fresh install, and that must not disturb
  // the run.
  fs::create_directories(machine.DataDir());
  fs::path oldSettings = machine.ProgramData() / "vpnombrix" / "settings.xml";
  fs::create_directories(oldSettings.parent_path());
  const std::string oldDocument = "<Settings><Code>XK81ab</Code><UDP>yes</UDP></Settings>";
  WriteFile(oldSettings, oldDocument);

  EXPECT_EQ(machine.Pivex({"post_install"}).exitCode, 0);

  Flow post(machine);
  ServiceStepsBeforeExecutable(post);
  // The update gets a second Flow because its entries go to another log. Its closing and stopping
  // steps carry the pre-uninstall prefix, while the start at its end carries the post-install one.
  Flow update(machine);
  update.Taskkill(kPU, "openvpn.exe");
  update.Taskkill(kPU, "vpnombrix-service.exe");
  update.Sc(kPU, {"stop", "vpnombrix"});
  update.Sc(kPU, {"stop", "VPNOmbrixService"});
  update.Sc(kPI, {"start", "VPNOmbrixService"});
  // The tools record one sequence for both logs, so the update's calls are inserted before the
  // remaining post-install calls are added; the entries stay apart. The service is started twice:
  // at the end of the update and again after its creation.
  post.calls.insert(post.calls.end(), update.calls.begin(), update.calls.end());
  ServiceStepsAfterExecutable(post, machine);
  post.Entry("--- MIGRATING FROM OLD VERSION ---");
  post.Entry("Settings file parsing error: element UDP: invalid boolean \"yes\"");

  Split split = SplitCalls(machine.Tools().Calls());
  EXPECT_EQ(split.otherCalls, post.calls);
  ExpectDriverReinstalled(machine, split);
  // The driver step writes to whichever log is current while it runs.
  Entries postLog = machine.Log("vpnombrix-post-install.log");
  Entries updateLog = machine.Log("vpnombrix-service-update.log");
  EXPECT_EQ(WithoutDriverEntries(machine, postLog), post.entries);
  EXPECT_EQ(WithoutDriverEntries(machine, updateLog), update.entries);
  Entries driver = DriverEntries(machine, postLog);
  for (const auto& e : DriverEntries(machine, updateLog)) driver.push_back(e);
  EXPECT_EQ(driver, ExpectedDriverEntries(machine));

  EXPECT_EQ(ReadFile(machine.Root() / "vpnombrix-service.exe"), "new service");
  EXPECT_FALSE(fs::exists(machine.Root() / "vpnombrix-service-new.exe"));
  EXPECT_EQ(ReadFile(oldSettings), oldDocument);
  // The parsing error comes before the new settings folder is made, so not even an empty folder
  // may appear.
  EXPECT_FALSE(fs::exists(machine.AppData() / "vpnombrix"));
}

// The missing files do not stop the command: the service is created and started, the failed start
// is logged, and the exit code is still 0.
TEST(PivexPostInstall, WithNeitherExecutableTheServiceIsStillRegisteredAndItsStartFails) {
  Machine machine(Helper::ShortStopWait);
  machine.AnswerNothingRunningAndNoOldService();
  machine.Answer("sc.exe", {"start", "VPNOmbrixService"},
                 "[SC] StartService FAILED 2:\n\nThe system cannot find the file specified.\n\n",
                 2);

  EXPECT_EQ(machine.Pivex({"post_install"}).exitCode, 0);

  Flow flow(machine);
  ServiceStepsBeforeExecutable(flow);
  flow.Entry("Post Install no vpnombrix-service.exe");
  ServiceStepsAfterExecutable(flow, machine);
  flow.Entry("--- MIGRATING FROM OLD VERSION ---");
  flow.Entry("Settings file existence in  " +
             (machine.ProgramData() / "vpnombrix" / "settings.xml").string() +
             " : No such file or directory");

  Split split = SplitCalls(machine.Tools().Calls());
  EXPECT_EQ(split.otherCalls, flow.calls);
  ExpectDriverReinstalled(machine, split);
  Entries log = machine.Log("vpnombrix-post-install.log");
  EXPECT_EQ(WithoutDriverEntries(machine, log), flow.entries);
  ExpectDriverEntriesBeforeMigration(machine, log);
  EXPECT_FALSE(fs::exists(machine.Root() / "vpnombrix-service.exe"));
  EXPECT_FALSE(fs::exists(machine.AppData() / "vpnombrix"));
}

// The flag is set before the service steps, so its error is the first entry expected.
TEST(PivexPostInstall, WithoutTheCompatibilityKeyTheOpenErrorIsLoggedAndTheRestGoesOn) {
  Machine machine(Helper::ShortStopWait);
  machine.RemoveLayersKey();
  WriteFile(machine.Root() / "vpnombrix-service-new.exe", "new service");

  EXPECT_EQ(machine.Pivex({"post_install"}).exitCode, 0);

  Flow flow(machine);
  flow.Entry("Registry open error: " + MissingKeyText());
  ServiceStepsBeforeExecutable(flow);
  flow.Entry("Post Install no vpnombrix-service.exe");
  flow.Entry("Post Install found vpnombrix-service-new.exe");
  ServiceStepsAfterExecutable(flow, machine);
  flow.Entry("--- MIGRATING FROM OLD VERSION ---");
  flow.Entry("Settings file existence in  " +
             (machine.ProgramData() / "vpnombrix" / "settings.xml").string() +
             " : No such file or directory");

  Split split = SplitCalls(machine.Tools().Calls());
  EXPECT_EQ(split.otherCalls, flow.calls);
  ExpectDriverReinstalled(machine, split);
  Entries log = machine.Log("vpnombrix-post-install.log");
  EXPECT_EQ(WithoutDriverEntries(machine, log), flow.entries);
  ExpectDriverEntriesBeforeMigration(machine, log);
  EXPECT_FALSE(CompatibilityFlag(machine).has_value());
  // Opens the key directly, as an absent flag alone would not show that the helper refrained from
  // creating the missing key.
  EXPECT_FALSE(registry::Key::Open(registry::Hive::CurrentUser, std::string(kLayersKey)));
  EXPECT_EQ(ReadFile(machine.Root() / "vpnombrix-service.exe"), "new service");
}

// Shows that failures do not cut the sequence short: the later steps run and the exit code is 0.
TEST(PivexPreUninstall, OnAnEmptyMachineEveryToolFailsAndTheCommandStillFinishes) {
  Machine machine(Helper::ShortStopWait);
  // Without the driver folder tapinstall.exe cannot be started, which makes both driver removals
  // below end with exit code 2.
  fs::remove_all(machine.Root() / "tuntap");
  machine.AnswerNothingRunningAndNoOldService();
  for (const char* verb : {"stop", "delete"}) {
    machine.Answer("sc.exe", {verb, "VPNOmbrixService"}, "[SC] OpenService FAILED 1060:\n", 36);
  }

  auto result = machine.Pivex({"pre_uninstall"});
  EXPECT_EQ(result.exitCode, 0);

  Flow flow(machine);
  // The expected order is three closes, two stops, two deletes, a close of openvpn.exe, a driver
  // removal, three closes and a second removal. The two removals are the helper's own runs, so
  // they add to the entries but not to the eleven fake tool calls.
  ForceClose(flow, kPU, {"openvpn.exe", "vpnombrix.exe", "vpnombrix-service.exe"});
  flow.Sc(kPU, {"stop", "vpnombrix"});
  flow.Sc(kPU, {"stop", "VPNOmbrixService"});
  flow.Sc(kPU, {"delete", "vpnombrix"});
  flow.Sc(kPU, {"delete", "VPNOmbrixService"});
  ForceClose(flow, kPU, {"openvpn.exe"});
  flow.Self(kPU, {"tuntap", "uninstall"}, 2);
  ForceClose(flow, kPU, {"openvpn.exe", "vpnombrix.exe", "vpnombrix-service.exe"});
  flow.Self(kPU, {"tuntap", "uninstall"}, 2);

  // The full call list is compared without splitting, as the driver tool does not run here and the
  // remaining calls have a fixed order.
  EXPECT_EQ(machine.Tools().CallLines(), flow.calls);
  EXPECT_EQ(machine.Log("vpnombrix-pre-uninstall.log"), flow.entries);
  EXPECT_EQ(machine.Log("vpnombrix-purge.log"), PurgeNothingFound(machine));
  // Two removals ran, yet the log holds the entries of one, because each run starts the file
  // afresh. After the error there is no "finished" entry.
  EXPECT_EQ(
      machine.Log("vpnombrix-tuntap.log"),
      (Entries{
          "TUNTAP Installer: started", "TUNTAP Installer: root dir " + machine.Root().string(),
          "TUNTAP Installer: installer path " + machine.TuntapDir().string() + "/tapinstall.exe",
          "TUNTAP Installer: uninstall output: \n ",
          "TUNTAP Installer: uninstall error No such file or directory"}));
}

}  // namespace
}  // namespace vpnombrix::installer::test
