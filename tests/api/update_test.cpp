// "/update" as registered by Register, served through the router in memory with the access key,
// a temporary directory, fake tools and installers signed by the test certificates; and the
// signer check it relies on.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <thread>

#include "auth/auth.hpp"
#include "api/register.hpp"
#include "api/services_fixture.hpp"
#include "platform/signature.hpp"
#include "settings/settings.hpp"
#include "settings/timings.hpp"
#include "signing.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::api {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ReadFile;
using testing::TestSigning;
using testing::WriteFile;

// "/update" with each kind of installer.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh access key, as at a first start.
    auto key = auth::Init(utils::Locations::Make(false));
    ASSERT_TRUE(key) << errortypes::ErrorText(*key.error());
    settings::Deployment d;
    d.updateTrustAnchor = TestSigning::TrustAnchor();
    d.updateSigner = TestSigning::kSigner;
    registerWith(d);
    tools_.Install("cmd.exe");
  }

  // Serves the routes from now on with deployment settings d.
  void registerWith(settings::Deployment d) {
    services_ =
        vpnombrix::testing::NewServices(utils::Locations::Make(false), settings::Timings{},
                                        std::make_shared<const settings::Deployment>(std::move(d)));
    router_ = std::make_unique<Router>();
    Register(*router_, *services_);
  }

  Context serve(const std::string& method, const std::string& target) {
    Request req{http::string_to_verb(method), target, 11};
    req.set(http::field::authorization, "Bearer " + auth::Key());
    Context ctx(std::move(req));
    router_->Serve(ctx);
    return ctx;
  }

  fs::path copy() const { return temp_.Path() / "ombrixup.exe"; }
  std::vector<std::string> startLine() const {
    return {"cmd.exe /C start " + copy().string() + " /S"};
  }

  testing::TempDir machine_;
  testing::TempDir programData_;
  testing::TempDir temp_;
  testing::ScopedEnv machineEnv_{"VPNOMBRIX_MACHINE_DIR", machine_.Path().string()};
  testing::ScopedEnv programDataEnv_{"ProgramData", programData_.Path().string()};
  testing::ScopedEnv tempEnv_{"TMPDIR", temp_.Path().string()};
  LogCapture log_;
  std::shared_ptr<Services> services_;
  std::unique_ptr<Router> router_;
  testing::TempDir downloads_;
  testing::FakeTools tools_;
};

TEST_F(UpdateTest, AnInstallerFromTheExpectedSignerIsStartedThenTheDownloadRemoved) {
  VPNOMBRIX_SKIP_WITHOUT_TEST_SIGNING();
  fs::path installer = downloads_ / "setup.exe";
  TestSigning::WriteSignedPe(installer, TestSigning::Signer::Expected);
  const std::string bytes = ReadFile(installer);
  Context ctx = serve("GET", "/update?filename=" + installer.string());
  EXPECT_EQ(ctx.ResponseBody(), R"({"status":"ok"})");
  // The installer is started without waiting for it.
  ASSERT_TRUE(testing::WaitUntil([&] { return !tools_.CallLines().empty(); }));
  EXPECT_EQ(tools_.CallLines(), startLine());
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_EQ(ReadFile(copy()), bytes);
  EXPECT_EQ(log_.With("[cmd.exe /C start " + copy().string() + " /S]").size(), 1u);
}

TEST_F(UpdateTest, TheStartedCopyBelongsToTheServiceAlone) {
  VPNOMBRIX_SKIP_WITHOUT_TEST_SIGNING();
  // A copy that others may write could be swapped between the check and the start.
  fs::path installer = downloads_ / "setup.exe";
  TestSigning::WriteSignedPe(installer, TestSigning::Signer::Expected);
  serve("GET", "/update?filename=" + installer.string());
  ASSERT_TRUE(testing::WaitUntil([&] { return !tools_.CallLines().empty(); }));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy())));
#ifndef _WIN32
  // On Windows the copy's access is an ACL, which the platform layer's tests check.
  struct stat st {};
  ASSERT_EQ(::lstat(copy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_mode & 0600, 0600u) << std::oct << st.st_mode;
#endif
}

struct RejectCase : testing::NamedCase<RejectCase> {
  std::optional<TestSigning::Signer> signer;  // nothing: unsigned
  bool exists;
  std::string reason;
};

class UpdateRejectTest : public UpdateTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(UpdateRejectTest, IsNotStartedAndTheDownloadStays) {
  const auto& c = GetParam();
  fs::path installer = downloads_ / "setup.exe";
  if (c.signer) VPNOMBRIX_SKIP_WITHOUT_TEST_SIGNING();
  if (c.exists) {
    if (c.signer)
      TestSigning::WriteSignedPe(installer, *c.signer);
    else
      TestSigning::WritePe(installer);
  }
  Context ctx = serve("GET", "/update?filename=" + installer.string());
  EXPECT_EQ(ctx.StatusCode(), 200);
  EXPECT_EQ(ctx.ResponseBody(), R"({"status":"ok"})");
  EXPECT_TRUE(tools_.CallLines().empty());
  EXPECT_EQ(fs::exists(installer), c.exists);
  EXPECT_FALSE(fs::exists(copy()));
  auto rejected = log_.With("Update signature check failed, installer not started");
  ASSERT_EQ(rejected.size(), 1u);
  std::string error = LogCapture::FieldText(rejected[0], "error");
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  EXPECT_EQ(log_.With("Update file read error").size(), c.exists ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Installers, UpdateRejectTest,
    ::testing::Values(RejectCase{"Missing", std::nullopt, false, "does not verify"},
                      RejectCase{"Unsigned", std::nullopt, true, "does not verify"},
                      RejectCase{"OtherRoot", TestSigning::Signer::OtherRoot, true,
                                 "does not verify"},
                      RejectCase{"LookalikeName", TestSigning::Signer::SameRootOtherName, true,
                                 "unexpected signer: /O=VPN Ombrix/CN=VPN Ombrix Test Signer 2"}),
    [](const auto& paramInfo) { return paramInfo.param.name; });

TEST_F(UpdateTest, APlantedCopyIsReplacedNotWrittenThrough) {
  VPNOMBRIX_SKIP_WITHOUT_TEST_SIGNING();
  // Someone placed a link under the copy's name pointing at a file they want overwritten.
  testing::TempDir elsewhere;
  fs::path victim = elsewhere / "victim.dll";
  WriteFile(victim, "original");
  testing::PlantLink(victim, copy());
  fs::path installer = downloads_ / "setup.exe";
  TestSigning::WriteSignedPe(installer, TestSigning::Signer::Expected);
  serve("GET", "/update?filename=" + installer.string());
  EXPECT_EQ(ReadFile(victim), "original");
  EXPECT_FALSE(fs::is_symlink(copy()));
  ASSERT_TRUE(testing::WaitUntil([&] { return !tools_.CallLines().empty(); }));
  EXPECT_EQ(tools_.CallLines(), startLine());
}

TEST_F(UpdateTest, WithoutATrustAnchorNothingIsStarted) {
  VPNOMBRIX_SKIP_WITHOUT_TEST_SIGNING();
  registerWith({});
  fs::path installer = downloads_ / "setup.exe";
  TestSigning::WriteSignedPe(installer, TestSigning::Signer::Expected);
  serve("GET", "/update?filename=" + installer.string());
  EXPECT_TRUE(tools_.CallLines().empty());
  EXPECT_TRUE(fs::exists(installer));
}

// Names the client may hand over that are not a regular file of bounded size: each must be
// refused at once, never waited on, followed or read to the end.
struct UnreadableCase : testing::NamedCase<UnreadableCase> {
  // Makes the name in the folder given and returns it.
  std::function<fs::path(const fs::path&)> make;
};

class UpdateUnreadableTest : public UpdateTest,
                             public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UpdateUnreadableTest, IsRefusedPromptlyAndNothingStarts) {
  fs::path named = GetParam().make(downloads_.Path());
  std::atomic<bool> answered{false};
  std::string body;
  std::thread request([&] {
    body = serve("GET", "/update?filename=" + named.string()).ResponseBody();
    answered = true;
  });
  const bool prompt = testing::WaitUntil([&] { return answered.load(); });
#ifndef _WIN32
  if (!prompt && fs::is_fifo(named)) {
    // Let a reader stuck on the FIFO see its end, so that the failure is reported.
    int fd = ::open(named.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
#endif
  request.join();
  EXPECT_TRUE(prompt) << "the request waited on " << named;
  EXPECT_EQ(body, R"({"status":"ok"})");
  auto readErrors = log_.With("Update file read error");
  ASSERT_EQ(readErrors.size(), 1u);
  EXPECT_NE(LogCapture::FieldText(readErrors[0], "error").find(named.string()), std::string::npos)
      << LogCapture::FieldText(readErrors[0], "error");
  EXPECT_EQ(log_.With("Update signature check failed, installer not started").size(), 1u);
  EXPECT_TRUE(tools_.CallLines().empty());
  EXPECT_FALSE(fs::exists(copy()));
  // Only a started installer lets the download go; a link stays, and so does its target.
  EXPECT_TRUE(fs::exists(fs::symlink_status(named)));
  if (fs::is_symlink(named)) {
    EXPECT_TRUE(fs::exists(named));
  }
}

// The unreadable downloads of this system. FIFOs and endless devices are POSIX files (Windows
// has neither, and MinGW's std::filesystem makes no symbolic links); a folder is one anywhere.
std::vector<UnreadableCase> unreadableCases() {
  std::vector<UnreadableCase> cases;
#ifndef _WIN32
  cases.push_back(UnreadableCase{"LinkToASignedInstaller", [](const fs::path& dir) {
                                   fs::path installer = dir / "real.exe";
                                   TestSigning::WriteSignedPe(installer,
                                                              TestSigning::Signer::Expected);
                                   fs::path link = dir / "setup.exe";
                                   fs::create_symlink(installer, link);
                                   return link;
                                 }});
  cases.push_back(UnreadableCase{"Fifo", [](const fs::path& dir) {
                                   fs::path fifo = dir / "setup.exe";
                                   if (::mkfifo(fifo.c_str(), 0600) != 0)
                                     throw std::runtime_error("mkfifo");
                                   return fifo;
                                 }});
  cases.push_back(
      UnreadableCase{"EndlessDevice", [](const fs::path&) { return fs::path("/dev/zero"); }});
#endif
  cases.push_back(UnreadableCase{"Folder", [](const fs::path& dir) {
                                   fs::path folder = dir / "setup.exe";
                                   fs::create_directory(folder);
                                   return folder;
                                 }});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Names, UpdateUnreadableTest, ::testing::ValuesIn(unreadableCases()),
    [](const auto& paramInfo) { return paramInfo.param.name; });

// The signer check on its own: the signing certificate's subject is compared attribute by
// attribute with the configured signer, whatever characters the values hold.
struct SignerCase : testing::NamedCase<SignerCase> {
  TestSigning::Signer signer;
  std::string expectedSigner;
  bool valid;
  // Part of the reason of a refusal.
  std::string reason;
};

class SignatureTest : public ::testing::TestWithParam<SignerCase> {
 protected:
  testing::TempDir dir_;
  testing::TempDir temp_;
  testing::ScopedEnv tempEnv_{"TMPDIR", temp_.Path().string()};
};

TEST_P(SignatureTest, AcceptsOnlyTheConfiguredSigner) {
  VPNOMBRIX_SKIP_WITHOUT_TEST_SIGNING();
  const auto& c = GetParam();
  fs::path file = dir_ / "setup.exe";
  TestSigning::WriteSignedPe(file, c.signer);
  auto result = platform::VerifySignature(file, {TestSigning::TrustAnchor(), c.expectedSigner});
  EXPECT_EQ(result.valid, c.valid) << result.reason;
  if (!c.valid) {
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
  }
  // Whatever the check extracted went to a private folder that is gone again.
  EXPECT_TRUE(fs::is_empty(temp_.Path()));
}

using enum TestSigning::Signer;
constexpr const char* kUnexpected = "unexpected signer";
constexpr const char* kBadSetting = "invalid expected signer";

INSTANTIATE_TEST_SUITE_P(
    Signers, SignatureTest,
    ::testing::Values(
        SignerCase{"CommonName", Expected, TestSigning::kSigner, true, ""},
        SignerCase{"CommonNameAndOrganization", Expected, "CN=VPN Ombrix Test Signer, O=VPN Ombrix",
                   true, ""},
        SignerCase{"HexEscape", Expected, "CN=VPN\\20Ombrix Test Signer,O=VPN Ombrix", true, ""},
        SignerCase{"SlashInsideAValue", SlashInValue, TestSigning::kSigner, false, kUnexpected},
        SignerCase{"CommaInsideAValue", CommaInValue, "CN=VPN Ombrix Test Signer, O=VPN Ombrix",
                   false, kUnexpected},
        SignerCase{"EscapedCommaMatchesTheWholeValue", CommaInValue,
                   "CN=VPN Ombrix Test Signer\\, O=VPN Ombrix", true, ""},
        SignerCase{"ExtraCommonName", ExtraCommonName, TestSigning::kSigner, false, kUnexpected},
        SignerCase{"ExtraWord", SameRootOtherName, TestSigning::kSigner, false, kUnexpected},
        SignerCase{"TrailingDot", TrailingDot, TestSigning::kSigner, false, kUnexpected},
        SignerCase{"OtherCase", Expected, "CN=vpn ombrix test signer", false, kUnexpected},
        SignerCase{"AttributeMissing", Expected, "CN=VPN Ombrix Test Signer, OU=Releases", false,
                   kUnexpected},
        SignerCase{"OtherRoot", OtherRoot, TestSigning::kSigner, false, "does not verify"},
        SignerCase{"DanglingEscape", Expected, "CN=VPN Ombrix Test Signer\\", false, kBadSetting},
        SignerCase{"UnknownAttributeType", Expected, "XQ=VPN Ombrix Test Signer", false,
                   kBadSetting},
        SignerCase{"NoAttributeType", Expected, "VPN Ombrix Test Signer", false, kBadSetting},
        SignerCase{"EmptyValue", Expected, "CN=VPN Ombrix Test Signer, O=", false, kBadSetting}),
    [](const auto& paramInfo) { return paramInfo.param.name; });

}  // namespace
}  // namespace vpnombrix::api
