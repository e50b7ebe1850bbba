// The three files of a run: names, content, permissions, replacement, failures and removal.

#include "profile/run_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "fixture.hpp"
#include "profile/config.hpp"
#include "support/named_case.hpp"

namespace vpnombrix::profile {
namespace {

namespace fs = std::filesystem;
using vpnombrix::testing::CaseName;
using vpnombrix::testing::NamedCase;
using vpnombrix::testing::ReadFile;
using vpnombrix::testing::WriteFile;

// A run file's access: its permission bits. On Windows the platform layer gives the file an
// ACL instead (owner-only, or read and run for everyone), which std::filesystem does not show
// and Wine does not keep; the platform layer's Windows tests check it.
void ExpectAccess(const fs::path& path, [[maybe_unused]] fs::perms expected) {
#ifdef _WIN32
  // The note in the output keeps the skipped check visible, as the test itself still passes.
  std::printf("[   NOTE   ] the access of %s is not checked on Windows: it is an ACL, which "
              "std::filesystem does not show\n",
              path.filename().string().c_str());
#else
  // The status is taken without following a link, so a link cannot pass with the mode of its
  // target. The mask keeps the nine read, write and execute bits and ignores set-user, set-group
  // and sticky.
  EXPECT_EQ(fs::symlink_status(path).permissions() & fs::perms::all, expected) << path;
#endif
}

class RunFiles : public ProfileTest {
 protected:
  // Init turns the Id into "vpn1home", from which the file names are built. The protocol selects
  // the text to be written and the middle of each name. The profile is not registered here; tests
  // that need that do it themselves.
  ProfilePtr MakeRun(std::string protocol = "udp") {
    auto profile = Make({.Id = "vpn-1 (home)",
                         .DataTCP = "proto tcp\nmssfix 0",
                         .DataUDP = "proto udp\nmssfix 0",
                         .Username = "u1",
                         .Password = "secret",
                         .TestingProtocol = std::move(protocol)});
    profile->Init();
    return profile;
  }
};

TEST_F(RunFiles, AreWrittenInTheTemporaryFolderWithTheirContentAndAccess) {
  auto profile = MakeRun();
  auto config = profile->write();
  auto auth = profile->writeAuth();
  auto block = profile->writeBlock();
  // The results are dereferenced below, which is only allowed once each is known to hold a path.
  ASSERT_TRUE(config && auth && block);
  EXPECT_EQ(*config, RunDir() / "vpn1home-udp");
  EXPECT_EQ(*auth, RunDir() / "vpn1home-udp.auth");
  EXPECT_EQ(*block, RunDir() / "vpn1home-udp-block.sh");
  // The rewriting puts a # before "mssfix 0" instead of deleting the line.
  EXPECT_EQ(ReadFile(*config), "proto udp\n#mssfix 0");
  EXPECT_EQ(ReadFile(*auth), "u1\nsecret\n");
  EXPECT_EQ(ReadFile(*block), "#!/bin/bash\n");
  ExpectAccess(*config, static_cast<fs::perms>(0600));
  // Owner only, as this file holds the password in plain text.
  ExpectAccess(*auth, static_cast<fs::perms>(0600));
  ExpectAccess(*block, static_cast<fs::perms>(0755));
  // Each successful write appends its path, in the order of the calls; removeFiles later works
  // from this list.
  EXPECT_EQ(profile->Get().remPaths, (std::vector<fs::path>{*config, *auth, *block}));
  // The length is that of the rewritten text: 9 bytes for "proto udp", 1 for the newline and 9 for
  // "#mssfix 0" make 19.
  auto written = log_.With("profile: writing config proto:udp len:19");
  EXPECT_EQ(written.size(), 1u);
}

TEST_F(RunFiles, TcpRunsAreNamedTcpAndEmptyPasswordsKeepTheirLine) {
  auto profile = MakeRun("tcp");
  profile->Modify([](Profile::Fields& f) { f.Password.clear(); });
  auto config = profile->write();
  auto auth = profile->writeAuth();
  ASSERT_TRUE(config && auth);
  EXPECT_EQ(config->filename(), "vpn1home-tcp");
  EXPECT_EQ(ReadFile(*config), "proto tcp\n#mssfix 0");
  // OpenVPN takes the user name from the first line and the password from the second, so an empty
  // password still needs its line.
  EXPECT_EQ(ReadFile(*auth), "u1\n\n");
}

TEST_F(RunFiles, ReplaceWhateverIsThereWithoutWritingThroughALink) {
  fs::create_directories(RunDir());
  // Writing over this text without truncating it would leave its tail behind the new content.
  WriteFile(RunDir() / "vpn1home-udp", "old text that is longer than the new one");
  // A mode that is applied only when a file is created would leave these wide permissions in
  // place.
  fs::permissions(RunDir() / "vpn1home-udp", static_cast<fs::perms>(0666));
  WriteFile(tmp_ / "target", "untouched");
  // The link sits where the auth file belongs. Opening that path for writing would put the
  // credentials into the target.
  vpnombrix::testing::PlantLink(tmp_ / "target", RunDir() / "vpn1home-udp.auth");

  auto profile = MakeRun();
  auto config = profile->write();
  auto auth = profile->writeAuth();
  ASSERT_TRUE(config && auth);
  EXPECT_EQ(ReadFile(*config), "proto udp\n#mssfix 0");
  ExpectAccess(*config, static_cast<fs::perms>(0600));
  EXPECT_FALSE(fs::is_symlink(*auth));
  ExpectAccess(*auth, static_cast<fs::perms>(0600));
  EXPECT_EQ(ReadFile(tmp_ / "target"), "untouched");
}

TEST_F(RunFiles, FailuresAreReturnedWithTheirKindAndNothingIsRecorded) {
  auto profile = MakeRun();
  // A folder that is not empty takes the place of the config file, so the write cannot replace it
  // and has to fail.
  fs::create_directories(RunDir() / "vpn1home-udp" / "busy");
  auto config = profile->write();
  ASSERT_FALSE(config);
  auto error = std::dynamic_pointer_cast<const WriteError>(config.error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetMessage(), "profile: Failed to write profile");
  // The cause stays attached as the inner error, beside the general message.
  EXPECT_NE(error->GetInner(), nullptr);

  // A protocol that is no plain name never leaves the temporary folder.
  profile->Modify([](Profile::Fields& f) { f.TestingProtocol = "../../escaped"; });
  auto auth = profile->writeAuth();
  ASSERT_FALSE(auth);
  auto authError = std::dynamic_pointer_cast<const WriteError>(auth.error());
  ASSERT_TRUE(authError);
  EXPECT_EQ(authError->GetMessage(), "profile: Failed to write profile auth");
  EXPECT_FALSE(fs::exists(tmp_ / "escaped.auth"));
  // Neither failed write has left a path behind, so a later removal will not touch what it did not
  // create.
  EXPECT_TRUE(profile->Get().remPaths.empty());
}

TEST_F(RunFiles, ATemporaryFolderThatCannotBeMadeIsReturnedAsItsOwnError) {
  // An ordinary file stands where the parent of the temporary folder should be, so creating "sub"
  // below it fails.
  WriteFile(tmp_ / "file", "not a folder");
  auto registry = Profiles::New(utils::Locations(false, tmp_.Path(), tmp_ / "file" / "sub"));
  auto profile = Profile::New(registry, {.Id = "a", .DataUDP = "x", .TestingProtocol = "udp"});
  auto block = profile->writeBlock();
  ASSERT_FALSE(block);
  // The folder's error is handed on as an IoError, which lets callers tell it from a failed write.
  EXPECT_TRUE(std::dynamic_pointer_cast<const utils::IoError>(block.error()));
}

TEST_F(RunFiles, RemovalTakesEveryRecordedFileAndIgnoresMissingOnes) {
  auto profile = MakeRun();
  ASSERT_TRUE(profile->write() && profile->writeAuth() && profile->writeBlock());
  // The auth file is the second of three recorded paths. A removal that stopped at the missing
  // file would leave the block script behind.
  fs::remove(RunDir() / "vpn1home-udp.auth");
  profile->removeFiles();
  EXPECT_TRUE(fs::is_empty(RunDir()));
  EXPECT_TRUE(profile->Get().remPaths.empty());
}

// Runs of the same Id and protocol use the same paths. When the old run cleans up after its
// successor has started, it has to leave alone what the registered successor has recorded and
// still remove its own remains.
TEST_F(RunFiles, ARegisteredSuccessorKeepsTheFilesItHasWritten) {
  auto old = MakeRun("udp");
  ASSERT_TRUE(old->write() && old->writeBlock());
  auto oldTcp = MakeRun("tcp");  // the old run's files of another protocol
  ASSERT_TRUE(oldTcp->write());
  // The old run now lists three paths: the UDP config, the block script and the TCP config. Only
  // the first is also in the successor's list.
  old->Modify([&](Profile::Fields& f) { f.remPaths.push_back(RunDir() / "vpn1home-tcp"); });

  auto successor = MakeRun("udp");
  registry_->Register(successor);
  ASSERT_TRUE(successor->write());
  old->removeFiles();
  EXPECT_EQ(ReadFile(RunDir() / "vpn1home-udp"), "proto udp\n#mssfix 0");
  EXPECT_FALSE(fs::exists(RunDir() / "vpn1home-udp-block.sh"));
  EXPECT_FALSE(fs::exists(RunDir() / "vpn1home-tcp"));

  // Being registered protects the files from other runs only: the successor removes its own
  // although it is still in the registry.
  successor->removeFiles();
  EXPECT_FALSE(fs::exists(RunDir() / "vpn1home-udp"));
  EXPECT_TRUE(registry_->Remove(*successor));
}

// Either text is checked, whichever protocol the run takes: the TCP relaunch of a UDP run has
// no client waiting for its answer.
struct RefusedCase : NamedCase<RefusedCase> {
  std::string tcp;
  std::string udp;
  std::string protocol;
  std::string message;
};

// RunFiles already brings in the gtest Test base, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class RefusedConfig : public RunFiles, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedConfig, IsNeitherRewrittenNorWritten) {
  const auto& c = GetParam();
  auto profile =
      Make({.Id = "vpn1", .DataTCP = c.tcp, .DataUDP = c.udp, .TestingProtocol = c.protocol});
  auto config = profile->write();
  ASSERT_FALSE(config);
  auto error = std::dynamic_pointer_cast<const ConfigError>(config.error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetMessage(), c.message);
  // The refusal may come before the folder is made, so a missing folder is as good as an empty
  // one.
  EXPECT_TRUE(!fs::exists(RunDir()) || fs::is_empty(RunDir()));
  EXPECT_TRUE(profile->Get().remPaths.empty());
  // No directive has been reported as removed, so the text is refused before the rewriting starts.
  EXPECT_TRUE(log_.With("profile: Unsafe directive removed").empty());
}

const std::string kFiller(254, 'x');

// The newline counts towards a line's length: # and 254 x make 255 bytes, 256 with it; 254 x, one
// more x, the nine of </secret> and the newline make 265. The NUL case gives its string a length
// of 2 because a plain literal would end at the NUL. Its line is too long as well, yet the NUL is
// what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedConfig,
    ::testing::Values(
        RefusedCase{{"NulInTheRunsText"},
                    "proto tcp",
                    std::string("#\0", 2) + kFiller + "log /tmp/x.log",
                    "udp",
                    "profile: Invalid UDP configuration: line 1 contains a NUL byte"},
        RefusedCase{{"LongLineInTheOtherText"},
                    "proto tcp\n#" + kFiller + "\n",
                    "proto udp",
                    "udp",
                    "profile: Invalid TCP configuration: line 2 is 256 bytes long, more than the "
                    "255 bytes that OpenVPN reads as one line"},
        RefusedCase{{"LongInlineLineInATcpRun"},
                    "<secret>\n" + kFiller + "x</secret>\nplugin x.so\n</secret>",
                    "",
                    "tcp",
                    "profile: Invalid TCP configuration: line 2 is 265 bytes long, more than the "
                    "255 bytes that OpenVPN reads as one line"}),
    CaseName);

// Each long line is exactly 255 bytes: 1 + 252 + 2 for the carriage return and newline, 254 + 1
// inside the ca block, and 1 + 254 for the last line, which has no newline. One byte more would be
// refused.
TEST_F(RunFiles, TextsOfTheLongestLinesAreWritten) {
  const std::string text = "#" + std::string(252, 'x') + "\r\n<ca>\n" + std::string(254, 'y') +
                           "\n</ca>\n#" + std::string(254, 'z');
  auto profile = Make({.Id = "vpn1", .DataUDP = text, .TestingProtocol = "udp"});
  auto config = profile->write();
  ASSERT_TRUE(config);
  EXPECT_EQ(ReadFile(*config), text);
}

TEST_F(RunFiles, NamesOfRunFilesAndTheirUnfinishedReplacements) {
  // The part before the hyphen may be empty, and a .tmp- ending needs at least one character after
  // it.
  for (std::string name :
       {"vpn1home-udp", "vpn1home-tcp.auth", "a-udp-block.sh", "-udp", "vpn1-tcp.tmp-0a1b2c3d4e",
        "vpn1-udp.auth.tmp-x", "B7-tcp-block.sh.tmp-q"}) {
    EXPECT_TRUE(IsRunFileName(name)) << name;
  }
  // Near misses: nothing after .tmp-, a second hyphen in the identifier, which filtering would
  // have dropped, a blank, an underscore for the hyphen, or two endings at once.
  for (std::string name : {"auth", "auth.tmp-0a1b2c3d4e", "vpnombrix.log", "vpnombrix.log.1",
                           "vpn1-udp.tmp-", "vpn1-udp.log", "my-vpn-udp", "vpn1-udpx", "vpn1_tcp",
                           "vpn1-tcp.auth.bak", "tcp", "vpn1-tcp-block.sh.auth", "vpn 1-tcp"}) {
    EXPECT_FALSE(IsRunFileName(name)) << name;
  }
}

TEST_F(RunFiles, StartUpAndShutDownRemoveEveryRunFileAndNothingElse) {
  fs::create_directories(RunDir());
  // What a process killed during a start leaves behind.
  const std::vector<std::string> stale = {"vpn1home-tcp", "vpn1home-tcp.auth",
                                          "vpn1home-tcp-block.sh", "vpn1home-udp.tmp-0a1b2c3d4e",
                                          "vpn1home-tcp.auth.tmp-9z8y7x6w5v"};
  for (const auto& name : stale) WriteFile(RunDir() / name, "u1\nsecret\n");
  // The link is removed itself and counts as one file; nothing in this test creates its target.
  vpnombrix::testing::PlantLink(tmp_ / "elsewhere", RunDir() / "b-udp.auth");
  const std::vector<std::string> kept = {"auth", "vpnombrix.log", "vpnombrix.log.1",
                                         "notes-tcp.txt"};
  for (const auto& name : kept) WriteFile(RunDir() / name, "kept");
  // The name fits a run file, but it is a folder, and those are left in place.
  fs::create_directories(RunDir() / "c-udp");

  // Five stale files and the link make 6.
  EXPECT_EQ(RemoveRunFiles(registry_->Locations()), stale.size() + 1);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(RunDir())) {
    left.push_back(entry.path().filename().string());
  }
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"auth", "c-udp", "notes-tcp.txt", "vpnombrix.log",
                                            "vpnombrix.log.1"}));
  // The whole sweep is reported in one line, not one per file.
  EXPECT_EQ(log_.With("profile: Run files of earlier runs removed").size(), 1u);

  // A run's own files are found the same way.
  auto profile = MakeRun();
  ASSERT_TRUE(profile->write() && profile->writeAuth() && profile->writeBlock());
  // The call gets only the locations, so it finds the files by name and not through the profile's
  // list. The folder c-udp is still there and again not counted.
  EXPECT_EQ(RemoveRunFiles(registry_->Locations()), 3u);
  EXPECT_FALSE(fs::exists(RunDir() / "vpn1home-udp.auth"));
}

}  // namespace
}  // namespace vpnombrix::profile
