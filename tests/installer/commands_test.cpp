// The built helper, run for the commands that finish at once: command words, log files that
// cannot be opened, the driver step, the service update and the virtual-store purge.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "log_entries.hpp"
#include "machine.hpp"
#include "platform/registry.hpp"

namespace vpnombrix::installer::test {
namespace {

using vpnombrix::testing::ReadFile;
using vpnombrix::testing::WriteFile;
using Entries = std::vector<std::string>;
namespace registry = platform::registry;

// Prefixes for the expected log entries. A service update logs under both: its stop steps under
// this file's Pre Uninstall prefix and its final start under Post Install.
constexpr std::string_view kPI = "Post Install";
constexpr std::string_view kPU = "Pre Uninstall";

// Sorted because directory iteration gives entries in no set order, and callers compare the result
// with a fixed list.
std::vector<std::string> FolderNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The parameter is the whole argument list handed to the helper. GoogleTest builds a new fixture
// object for each case, so no case sees folders or tool calls left by another.
class PivexWords : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  Machine machine_;
};

TEST_P(PivexWords, ThatAreNoCommandDoNothingAndExitWithStatus0) {
  auto result = machine_.Pivex(GetParam());
  // Checked first and fatally, since an exit code or empty output means nothing if the process
  // never ran.
  ASSERT_TRUE(result.Started());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(machine_.Tools().CallLines().empty());
  // An empty temp folder shows that not even a log file was opened, and the next check that
  // nothing was added to or removed from the install root.
  EXPECT_TRUE(fs::is_empty(machine_.Temp()));
  EXPECT_EQ(FolderNames(machine_.Root()), (Entries{"pivex.exe", "tuntap"}));
}

// The words must match exactly: another letter case ("TUNTAP") and a trailing space ("post_install
// ") are as unknown as "help". An empty list covers a start without arguments.
INSTANTIATE_TEST_SUITE_P(Cases, PivexWords,
                         ::testing::Values(Entries{}, Entries{"help"}, Entries{"Post_Install"},
                                           Entries{"TUNTAP", "install"}, Entries{"post_install "}));

class PivexLogCannotBeOpened : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  Machine machine_;
};

// Opening the log is the first thing a command does, so a failure there must leave executables,
// data directory, registry and tools untouched. Status 1 is kept for this case; failures in later
// steps end with 2.
TEST_P(PivexLogCannotBeOpened, EndsTheCommandWithStatus1BeforeAnyStep) {
  // The two texts differ so that a swap that ran anyway would show in the content checks below.
  WriteFile(machine_.Root() / "vpnombrix-service.exe", "old");
  WriteFile(machine_.Root() / "vpnombrix-service-new.exe", "new");
  // Points the temp variable at a folder that is not created, so no log file can be made inside
  // it.
  ScopedEnv temp(kTempVariable, (machine_.Temp() / "missing").string());

  auto result = machine_.Pivex(GetParam());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(machine_.Tools().CallLines().empty());
  EXPECT_EQ(ReadFile(machine_.Root() / "vpnombrix-service.exe"), "old");
  EXPECT_EQ(ReadFile(machine_.Root() / "vpnombrix-service-new.exe"), "new");
  EXPECT_FALSE(fs::exists(machine_.DataDir()));
  // A successful post_install sets this value, named after the client's full path, as its first
  // step. Its absence shows that the command stopped before that.
  auto layers = registry::Key::Open(registry::Hive::CurrentUser, std::string(kLayersKey));
  EXPECT_FALSE(layers->GetString((machine_.Root() / "VPN Ombrix.exe").string()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, PivexLogCannotBeOpened,
                         ::testing::Values(Entries{"post_install"}, Entries{"pre_uninstall"},
                                           Entries{"service_update"},
                                           Entries{"tuntap", "install"}));

// One run of the driver step. The output and installerExit fields script what the fake installer
// does; entries and exitCode are what the helper must make of it.
struct TunTapCase {
  const char* name;
  std::vector<std::string> words;
  // The driver installer's arguments, or nothing when it must not run.
  std::optional<std::vector<std::string>> installerArgs;
  std::string output;
  // Differs from exitCode: any failing status of the installer becomes 2 for the helper, so 3 and
  // 1 in the cases below both give 2, and the original number is kept only in the log.
  int installerExit;
  std::vector<std::string> entries;  // after "started", "root dir" and "installer path"
  int exitCode;
};

// Cases print as their name in test listings.
void PrintTo(const TunTapCase& c, std::ostream* os) {
  *os << c.name;
}

class PivexTunTap : public ::testing::TestWithParam<TunTapCase> {
 protected:
  Machine machine_;
};

TEST_P(PivexTunTap, RunsTheDriverInstallerInItsFolder) {
  const auto& c = GetParam();
  // No answer is registered for a case that expects no call, and the empty call list below then
  // proves that the installer was left alone.
  if (c.installerArgs)
    machine_.Answer("tapinstall.exe", *c.installerArgs, c.output, c.installerExit);

  auto result = machine_.Pivex(c.words);
  EXPECT_EQ(result.exitCode, c.exitCode);

  auto calls = machine_.Tools().Calls();
  if (c.installerArgs) {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "tapinstall.exe");
    EXPECT_EQ(calls[0].args, *c.installerArgs);
    // The working folder matters because the driver description is passed as the bare name
    // OemVista.inf, which is looked up relative to it.
    EXPECT_EQ(fs::path(calls[0].cwd), machine_.TuntapDir());
  } else {
    EXPECT_TRUE(calls.empty());
  }

  // These three entries come before the action word is looked at, so they are expected even when
  // no action is given. The last separator is a plain slash on every platform, which is why the
  // path is joined as text and not with fs::path.
  Entries expected{
      "TUNTAP Installer: started", "TUNTAP Installer: root dir " + machine_.Root().string(),
      "TUNTAP Installer: installer path " + machine_.TuntapDir().string() + "/tapinstall.exe"};
  expected.insert(expected.end(), c.entries.begin(), c.entries.end());
  EXPECT_EQ(machine_.Log("vpnombrix-tuntap.log"), expected);
}

const std::vector<std::string> kInstall = {"install", "OemVista.inf", "tap0901"};
const std::vector<std::string> kRemove = {"remove", "tap0901"};

// Only the exact word "install" installs; any other second word, even "Install", removes the
// driver, and a missing one runs nothing and ends with 2. The installer's output is logged before
// its status is judged: for FailingInstall the entry with "Installing failed." comes first, then
// "install error exit status 3", and no "finished" entry follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PivexTunTap,
    ::testing::Values(
        TunTapCase{"Install",
                   {"tuntap", "install"},
                   kInstall,
                   "Device node created. Install is complete.\n",
                   0,
                   {"TUNTAP Installer: install output: \n Device node created. Install is "
                    "complete.\n",
                    "TUNTAP Installer: finished"},
                   0},
        TunTapCase{"CapitalisedInstallRemoves",
                   {"tuntap", "Install"},
                   kRemove,
                   "1 device(s) were removed.\n",
                   0,
                   {"TUNTAP Installer: uninstall output: \n 1 device(s) were removed.\n",
                    "TUNTAP Installer: finished"},
                   0},
        TunTapCase{"OtherWordRemoves",
                   {"tuntap", "uninstall"},
                   kRemove,
                   "",
                   0,
                   {"TUNTAP Installer: uninstall output: \n ", "TUNTAP Installer: finished"},
                   0},
        TunTapCase{"FailingInstall",
                   {"tuntap", "install"},
                   kInstall,
                   "Installing failed.\n",
                   3,
                   {"TUNTAP Installer: install output: \n Installing failed.\n",
                    "TUNTAP Installer: install error exit status 3"},
                   2},
        TunTapCase{"FailingRemoval",
                   {"tuntap", "remove"},
                   kRemove,
                   "No devices were removed.\n",
                   1,
                   {"TUNTAP Installer: uninstall output: \n No devices were removed.\n",
                    "TUNTAP Installer: uninstall error exit status 1"},
                   2},
        TunTapCase{"NoSecondWord",
                   {"tuntap"},
                   std::nullopt,
                   "",
                   0,
                   {"TUNTAP Installer: no action given"},
                   2}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PivexTunTapFolder, On32BitWindows7UsesTheDriverPackageOfThatGeneration) {
  Machine machine;
  // The empty variable makes the system count as 32-bit, and version 6.1 below is that of Windows
  // 7. Together they select the folder tuntap/7/32.
  ScopedEnv programFiles("PROGRAMFILES(X86)", "");
  registry::Key::Open(registry::Hive::LocalMachine, std::string(kVersionKey))
      ->SetString("CurrentVersion", "6.1");
  fs::path dir = machine.Root() / "tuntap" / "7" / "32";
  machine.Tools().Install("tapinstall.exe", dir);

  EXPECT_EQ(machine.Pivex({"tuntap", "install"}).exitCode, 0);
  auto calls = machine.Tools().Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Line(), "tapinstall.exe install OemVista.inf tap0901");
  EXPECT_EQ(fs::path(calls[0].cwd), dir);
  auto log = machine.Log("vpnombrix-tuntap.log");
  // Guards the index below, which reads the third of the opening entries.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[2], "TUNTAP Installer: installer path " + dir.string() + "/tapinstall.exe");
}

TEST(PivexTunTapFolder, AMissingDriverInstallerIsAStartFailure) {
  Machine machine;
  // Takes the installer away together with its folder, so the process cannot be started at all.
  fs::remove_all(machine.Root() / "tuntap");
  EXPECT_EQ(machine.Pivex({"tuntap", "install"}).exitCode, 2);
  auto log = machine.Log("vpnombrix-tuntap.log");
  // Three opening entries, an output entry with nothing after its heading, and the error. A failed
  // start carries the system's error text where a failing installer would give "exit status" and a
  // number; the helper's own status is 2 in both cases.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[3], "TUNTAP Installer: install output: \n ");
  EXPECT_EQ(log[4], "TUNTAP Installer: install error No such file or directory");
}

// One starting state of the install root and what the update must leave behind. The members after
// newService have defaults, so most cases stop there.
struct UpdateCase {
  const char* name;
  // Runs before the helper starts and plants the files, folders or links that the case is about.
  std::function<void(const fs::path& root)> setup;
  // The entry that ends a failing update; nothing when the update completes.
  std::optional<std::string> failure;
  int exitCode;
  // Content of the two executables afterwards: for the service executable nothing when its
  // content is not checked, for the new one nothing when it must not exist.
  std::optional<std::string> service;
  std::optional<std::string> newService;
  // Whether anything stands under the service executable's name afterwards.
  bool serviceExists = true;
  // Further checks of the install root afterwards.
  std::function<void(const fs::path& root)> afterwards = {};
  // setup plants a symbolic link that leads nowhere, which needs a system that makes one.
  bool danglingLink = false;
};

// Cases print as their name in test listings.
void PrintTo(const UpdateCase& c, std::ostream* os) {
  *os << c.name;
}

class PivexServiceUpdate : public ::testing::TestWithParam<UpdateCase> {
 protected:
  Machine machine_;
};

// The stop steps are the same in every case; the cases differ only in what happens to the files
// afterwards and in whether the service is started again.
TEST_P(PivexServiceUpdate, StopsTheServiceAndSwapsTheExecutableInOneStep) {
  const auto& c = GetParam();
  if (c.danglingLink) {
    vpnombrix::testing::TempDir probe;
    // Tried in a folder of its own before anything else happens, so a system without such links
    // skips the case and does not fail it later for an unrelated reason.
    if (!vpnombrix::testing::PlantSymbolicLink(probe / "nowhere", probe / "link")) {
      GTEST_SKIP() << "needs a symbolic link that leads nowhere, which this process cannot make "
                      "(Windows: a privilege or developer mode; Wine makes none), and a hard "
                      "link cannot lead nowhere";
    }
  }
  machine_.AnswerNothingRunningAndNoOldService();
  machine_.Answer("sc.exe", {"stop", "VPNOmbrixService"}, "SERVICE_NAME: VPNOmbrixService\n", 0);
  c.setup(machine_.Root());
  fs::path service = machine_.Root() / "vpnombrix-service.exe";
  fs::path newService = machine_.Root() / "vpnombrix-service-new.exe";

  auto result = machine_.Pivex({"service_update"});
  EXPECT_EQ(result.exitCode, c.exitCode);

  // Flow collects the expected tool calls and the matching log entries side by side, in the order
  // the steps are added, so this sequence is also the required order of the steps.
  Flow flow(machine_);
  flow.Taskkill(kPU, "openvpn.exe");
  flow.Taskkill(kPU, "vpnombrix-service.exe");
  flow.Sc(kPU, {"stop", "vpnombrix"});
  flow.Sc(kPU, {"stop", "VPNOmbrixService"});
  // A failing update ends with its failure entry and no start call. Comparing the complete call
  // list below would expose a start that happened anyway.
  if (c.failure) {
    flow.Entry(*c.failure);
  } else {
    flow.Sc(kPI, {"start", "VPNOmbrixService"});
  }
  EXPECT_EQ(machine_.Tools().CallLines(), flow.calls);
  EXPECT_EQ(machine_.Log("vpnombrix-service-update.log"), flow.entries);

  // A folder under that name counts as existing too, which is what the case with the irreplaceable
  // executable relies on.
  EXPECT_EQ(fs::exists(service), c.serviceExists);
  if (c.service) {
    ASSERT_TRUE(fs::is_regular_file(service));
    EXPECT_EQ(ReadFile(service), *c.service);
  }
  if (c.newService) {
    EXPECT_EQ(ReadFile(newService), *c.newService);
  } else {
    EXPECT_FALSE(fs::exists(newService));
  }
  // Neither a file nor a link may remain under the temporary name. A folder is allowed, because
  // one case plants it there to block the write. The separate link check is needed since
  // is_regular_file follows links and answers false for one that leads nowhere.
  EXPECT_FALSE(fs::is_regular_file(machine_.Root() / "vpnombrix-service.exe.tmp"));
  EXPECT_FALSE(fs::is_symlink(machine_.Root() / "vpnombrix-service.exe.tmp"));
  if (c.afterwards) c.afterwards(machine_.Root());
}

void WriteExecutables(const fs::path& root) {
  WriteFile(root / "vpnombrix-service.exe", "old service");
  WriteFile(root / "vpnombrix-service-new.exe", "new service");
}

// What an interrupted earlier update may have left under the temporary name.
void WriteExecutablesAndLinkedLeftover(const fs::path& root) {
  WriteExecutables(root);
  WriteFile(root / "elsewhere.exe", "not ours");
  // If the update wrote through this link, elsewhere.exe would end up holding "new service". The
  // leftover has to be removed or replaced, not reused.
  vpnombrix::testing::PlantLink(root / "elsewhere.exe", root / "vpnombrix-service.exe.tmp");
}

void ExpectLinkedFileUntouched(const fs::path& root) {
  EXPECT_EQ(ReadFile(root / "elsewhere.exe"), "not ours");
  // Renaming the leftover link into place would also give the right content when read, so the kind
  // of file is checked as well.
  EXPECT_FALSE(fs::is_symlink(root / "vpnombrix-service.exe"));
}

// The failure texts tell the steps apart: "new svc read" for reading the new executable, "svc
// update" for writing the temporary file and "svc remove" for replacing the installed one. Each
// ends with 2, and a new executable that was present stays, so the update can be run again.
INSTANTIATE_TEST_SUITE_P(
    Cases, PivexServiceUpdate,
    ::testing::Values(
        UpdateCase{"Swaps", WriteExecutables, std::nullopt, 0, "new service", std::nullopt},
        UpdateCase{
            "WithoutANewExecutable",
            [](const fs::path& root) { WriteFile(root / "vpnombrix-service.exe", "old service"); },
            "new svc read " + MissingFileText(), 2, "old service", std::nullopt},
        // A folder under the executable's name cannot be renamed over, much like an
        // executable that is still in use on Windows.
        UpdateCase{"ExecutableThatCannotBeReplaced",
                   [](const fs::path& root) {
                     WriteFile(root / "vpnombrix-service-new.exe", "new service");
                     // The inner folder keeps the outer one from being empty, so a plain remove
                     // could not clear the name either.
                     fs::create_directories(root / "vpnombrix-service.exe" / "in-use");
                   },
                   "svc remove Is a directory", 2, std::nullopt, "new service"},
        UpdateCase{"TemporaryFileThatCannotBeWritten",
                   [](const fs::path& root) {
                     WriteExecutables(root);
                     // A folder cannot be opened for writing, so the update fails before it
                     // touches the installed executable, which must still read "old service".
                     fs::create_directories(root / "vpnombrix-service.exe.tmp");
                   },
                   "svc update Is a directory", 2, "old service", "new service"},
        // The installer relies on the failure when no service executable is installed.
        UpdateCase{"WithoutAnInstalledExecutable",
                   [](const fs::path& root) {
                     WriteFile(root / "vpnombrix-service-new.exe", "new service");
                   },
                   "svc remove No such file or directory", 2, std::nullopt, "new service", false},
        UpdateCase{"LeftoverTemporaryFile",
                   [](const fs::path& root) {
                     WriteExecutables(root);
                     // Longer than the 11 characters of "new service", so writing over it without
                     // truncating would leave a tail behind and fail the exact content check.
                     WriteFile(root / "vpnombrix-service.exe.tmp", "half of an earlier update");
                   },
                   std::nullopt, 0, "new service", std::nullopt},
        UpdateCase{"LeftoverTemporaryLink", WriteExecutablesAndLinkedLeftover, std::nullopt, 0,
                   "new service", std::nullopt, true, ExpectLinkedFileUntouched},
        UpdateCase{"LeftoverDanglingLink",
                   [](const fs::path& root) {
                     WriteExecutables(root);
                     vpnombrix::testing::PlantSymbolicLink(root / "nowhere.exe",
                                                           root / "vpnombrix-service.exe.tmp");
                   },
                   std::nullopt, 0, "new service", std::nullopt, true,
                   [](const fs::path& root) {
                     // Writing through the dangling link would have created this file.
                     // symlink_status looks at the name itself without following a link.
                     EXPECT_FALSE(fs::exists(fs::symlink_status(root / "nowhere.exe")));
                   },
                   /*danglingLink=*/true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PivexServiceUpdateFile, TheSwappedExecutableCanBeRun) {
  Machine machine;
  // A real program is needed here, because the short texts used by the other cases cannot be
  // executed.
  fs::copy_file(vpnombrix::testing::FakeToolProgram(),
                machine.Root() / "vpnombrix-service-new.exe");
  WriteFile(machine.Root() / "vpnombrix-service.exe", "old");
  ASSERT_EQ(machine.Pivex({"service_update"}).exitCode, 0);
  // Correct bytes are not enough: on systems with an execute permission the swapped file must
  // carry that too, or this start fails.
  auto run = platform::Run((machine.Root() / "vpnombrix-service.exe").string(), {"probe"});
  EXPECT_TRUE(run.Succeeded()) << run.FailureText();
  // The fake tool records a call under the name it was started by, so the last line proves that
  // the file under the service's name is the copied program.
  EXPECT_EQ(machine.Tools().CallLines().back(), "vpnombrix-service.exe probe");
}

TEST(PivexServiceUpdateFile, ALogOfAnEarlierLongerRunIsReplaced) {
  Machine machine;
  // 3001 characters, meant to outlast the new log, so that a file opened without truncating would
  // still contain '#'.
  std::string stale = std::string(3000, '#') + "\n";
  WriteFile(machine.Temp() / "vpnombrix-service-update.log", stale);
  WriteFile(machine.Temp() / "vpnombrix-purge.log", stale);

  // No new executable is present, so the update ends with 2 after the stop steps; by then both
  // logs have been written.
  EXPECT_EQ(machine.Pivex({"service_update"}).exitCode, 2);
  Flow flow(machine);
  flow.Taskkill(kPU, "openvpn.exe");
  flow.Taskkill(kPU, "vpnombrix-service.exe");
  flow.Sc(kPU, {"stop", "vpnombrix"});
  flow.Sc(kPU, {"stop", "VPNOmbrixService"});
  flow.Entry("new svc read " + MissingFileText());
  EXPECT_EQ(machine.Log("vpnombrix-service-update.log"), flow.entries);
  // One entry for each of the two virtual-store folders, found or not.
  EXPECT_EQ(machine.Log("vpnombrix-purge.log").size(), 2u);
  EXPECT_EQ(ReadFile(machine.Temp() / "vpnombrix-purge.log").find('#'), std::string::npos);
  EXPECT_EQ(ReadFile(machine.Temp() / "vpnombrix-service-update.log").find('#'), std::string::npos);
}

// The flags say which of the two virtual-store folders exist before the run. The log must name
// both in either case.
struct PurgeCase {
  const char* name;
  bool x86Folder;
  bool folder;
};

// Cases print as their name in test listings.
void PrintTo(const PurgeCase& c, std::ostream* os) {
  *os << c.name;
}

class PivexPurge : public ::testing::TestWithParam<PurgeCase> {
 protected:
  Machine machine_;
};

TEST_P(PivexPurge, DeletesTheVirtualStoreFoldersThatExist) {
  fs::path store = machine_.Profile() / "AppData" / "Local" / "VirtualStore";
  fs::path x86 = store / "Program Files (x86)" / "VPN Ombrix";
  fs::path plain = store / "Program Files" / "VPN Ombrix";
  // Fills only the folders the case asks for, with a nested file as well, so that deleting them
  // has to be recursive.
  for (auto [present, dir] : {std::pair{GetParam().x86Folder, x86}, {GetParam().folder, plain}}) {
    if (!present) continue;
    fs::create_directories(dir / "logs");
    WriteFile(dir / "logs" / "client.log", "x");
    WriteFile(dir / "settings.ini", "y");
  }
  // Belongs to another program and must survive, which shows that only the application's own
  // folder is deleted and not its parent.
  fs::create_directories(store / "Program Files" / "Other");

  // The purge is part of the service update and takes place even though the update itself fails
  // here for lack of a new executable.
  EXPECT_EQ(machine_.Pivex({"service_update"}).exitCode, 2);

  Entries expected;
  for (auto [present, dir] : {std::pair{GetParam().x86Folder, x86}, {GetParam().folder, plain}}) {
    // The (x86) folder is reported first. For OnlyProgramFiles this gives "Virtual Space Not
    // Found:  " with the (x86) path, then "Purge Virtual Space:  " with the other; both texts end
    // in two spaces.
    expected.push_back((present ? "Purge Virtual Space:  " : "Virtual Space Not Found:  ") +
                       dir.string());
  }
  EXPECT_EQ(machine_.Log("vpnombrix-purge.log"), expected);
  EXPECT_FALSE(fs::exists(x86));
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_TRUE(fs::exists(store / "Program Files" / "Other"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PivexPurge,
                         ::testing::Values(PurgeCase{"Neither", false, false},
                                           PurgeCase{"Both", true, true},
                                           PurgeCase{"OnlyProgramFiles", false, true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(PivexPostInstallDataDir, ThatCannotBeCreatedEndsWithStatus2BeforeAnyTool) {
  Machine machine;
  WriteFile(machine.Temp() / "blocker", "a file where a folder should be");
  // The path leads through a regular file, so creating the directory must fail whatever rights the
  // process has.
  ScopedEnv dataDir("VPNOMBRIX_MACHINE_DIR", (machine.Temp() / "blocker" / "VPNOmbrix").string());

  EXPECT_EQ(machine.Pivex({"post_install"}).exitCode, 2);
  EXPECT_TRUE(machine.Tools().CallLines().empty());
  // The error is the only entry: the command stops there, and no tool step is logged after it.
  EXPECT_EQ(machine.Log("vpnombrix-post-install.log"),
            (Entries{"Post Install data directory creation error: Not a directory"}));
  // The compatibility flag comes before the data directory.
  auto layers = registry::Key::Open(registry::Hive::CurrentUser, std::string(kLayersKey));
  EXPECT_EQ(layers->GetString((machine.Root() / "VPN Ombrix.exe").string()), "RunAsInvoker");
}

}  // namespace
}  // namespace vpnombrix::installer::test
