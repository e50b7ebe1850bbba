// Hostile configurations through the service's rewrite and then through a real OpenVPN
// (Debian's): OpenVPN must never honour a directive that the rewrite let through, however the
// text is spelled, wrapped or cut. The rewrite and OpenVPN must read the same lines.
//
// OpenVPN runs on every written configuration with --test-crypto: it reads the whole text and
// the command line, checks the options, loads plugins and opens its log file as for a
// connection, prints every option it took (--verb 4), runs its self-test of the data channel
// and exits; it never opens a socket, and each run is in a network namespace of its own as
// well. Every file that a hostile line names lies in a folder of its own (the working folder
// of the run), so that a directive that took effect shows as a file there, as that folder's
// name in the output (the printed options, a plugin or script that failed to load, an included
// file that could not be read), or as a failed run (an option OpenVPN refuses, such as a
// server's script in this mode). Each case first runs the hostile text itself, to show that
// OpenVPN honours it, then the text the service writes, which must pass with no trace.

#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "platform/process.hpp"
#include "profile/config.hpp"
#include "support/named_case.hpp"

namespace vpnombrix::profile {
namespace {

namespace fs = std::filesystem;
using vpnombrix::testing::CaseName;
using vpnombrix::testing::NamedCase;
using vpnombrix::testing::WriteFile;

// "@D@" in a text stands for the folder that hostile lines name.
constexpr std::string_view kFolder = "@D@";

struct HostileCase : NamedCase<HostileCase> {
  std::string text;
  // The service refuses the text (nothing is written).
  bool refused = false;
  // Whether OpenVPN shows the hostile text's effect in this mode (a few options only act in a
  // server or with TLS, and are silent under --test-crypto).
  bool shows = true;
};

// What one OpenVPN run left behind.
struct Trace {
  bool succeeded = false;
  bool named = false;
  std::vector<std::string> files;
  std::string output;

  bool Clean() const { return succeeded && !named && files.empty(); }
};

class OpenVpnReading : public ProfileTest, public ::testing::WithParamInterface<HostileCase> {
 protected:
  void SetUp() override {
    if (!platform::LookPath("openvpn")) GTEST_SKIP() << "openvpn is not installed (scripts/setup)";
    if (!platform::Run("unshare", {"-n", "true"}).Succeeded()) {
      GTEST_SKIP() << "no private network namespace can be made here (unshare -n needs root)";
    }
    fs::create_directories(folder_);
    auto generated = platform::Run("openvpn", {"--genkey", "secret", key_.string()});
    ASSERT_TRUE(generated.Succeeded()) << generated.output;
  }

  std::string Expand(std::string text) const {
    for (auto at = text.find(kFolder); at != std::string::npos; at = text.find(kFolder, at)) {
      text.replace(at, kFolder.size(), folder_.string());
    }
    return text;
  }

  // One run of OpenVPN on the configuration file config, working in the folder of the hostile
  // names; the folder is emptied afterwards.
  Trace Read(const fs::path& config) {
    auto run = platform::Run(
        "unshare",
        {"-n", "timeout", "60", "openvpn", "--config", config.string(), "--dev", "null", "--secret",
         key_.string(), "--cipher", "AES-256-CBC", "--verb", "4", "--mute", "0", "--test-crypto"},
        {.workingDir = folder_.string()});
    Trace trace;
    trace.output = run.output;
    trace.succeeded =
        run.Succeeded() && run.output.find("crypto self-test mode SUCCEEDED") != std::string::npos;
    trace.named = run.output.find(folder_.string()) != std::string::npos;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      trace.files.push_back(entry.path().filename().string());
      fs::remove_all(entry.path());
    }
    return trace;
  }

  const fs::path folder_ = tmp_ / "named";
  const fs::path key_ = tmp_ / "static.key";
};

TEST_P(OpenVpnReading, HonoursNothingThatTheServiceWrites) {
  const auto& c = GetParam();
  const std::string text = Expand(c.text);

  const fs::path raw = tmp_ / "hostile.conf";
  WriteFile(raw, text);
  const Trace hostile = Read(raw);
  if (c.shows) {
    EXPECT_FALSE(hostile.Clean()) << "OpenVPN does not honour the hostile text itself:\n"
                                  << hostile.output;
  }

  auto profile = Make({.Id = "vpn1", .DataUDP = text, .TestingProtocol = "udp"});
  auto written = profile->write();
  if (c.refused) {
    ASSERT_FALSE(written);
    EXPECT_TRUE(std::dynamic_pointer_cast<const ConfigError>(written.error()))
        << errortypes::MessageOf(*written.error());
    return;
  }
  ASSERT_TRUE(written) << errortypes::MessageOf(*written.error());
  const Trace served = Read(*written);
  EXPECT_TRUE(served.succeeded) << served.output;
  EXPECT_FALSE(served.named) << served.output;
  EXPECT_EQ(served.files, std::vector<std::string>{}) << served.output;
}

std::vector<HostileCase> hostileCases() {
  std::vector<HostileCase> cases;
  auto add = [&](std::string name, std::string text, bool refused = false, bool shows = true) {
    cases.push_back({{std::move(name)}, std::move(text), refused, shows});
  };
  const std::string filler(254, 'x');

  // The directives, each with a file, folder or program in the named folder.
  add("Plugin", "plugin @D@/evil.so");
  add("ScriptSecurityAndUp", "script-security 2\nup @D@/up.sh");
  for (std::string script :
       {"up", "down", "route-up", "route-pre-down", "ipchange", "client-connect",
        "client-disconnect", "learn-address", "tls-verify"}) {
    std::string name = script;
    for (char& ch : name) {
      if (ch == '-') ch = '_';
    }
    add(name, script + " @D@/script.sh");
  }
  add("AuthUserPassVerify", "auth-user-pass-verify @D@/verify.sh via-file");
  add("TlsCryptV2Verify", "tls-crypt-v2-verify @D@/verify.sh", false, false);
  add("TlsExportCert", "tls-export-cert @D@");
  add("WinSys", "win-sys @D@");
  add("Engine", "engine @D@/engine.so", false, false);
  add("Providers", "providers @D@/provider");
  add("Pkcs11Providers", "pkcs11-providers @D@/p11.so");
  add("Iproute", "iproute @D@/ip");
  add("Management", "management @D@/socket unix");
  add("ManagementHold", "management-hold");
  add("ManagementClientAuth", "management-client-auth");
  add("Config", "config @D@/included.conf");
  add("Cd", "cd @D@");
  add("Chroot", "chroot @D@");
  add("TmpDir", "tmp-dir @D@");
  add("Log", "log @D@/openvpn.log");
  add("LogAppend", "log-append @D@/openvpn.log");
  add("LogRelative", "log relative.log");
  add("Status", "status @D@/status.txt");
  add("Writepid", "writepid @D@/openvpn.pid");
  add("ReplayPersist", "replay-persist @D@/replay");
  add("DnsUpdown", "dns-updown @D@/dns.sh");
  add("Genkey", "genkey secret @D@/generated.key");
  add("IfconfigPoolPersist", "ifconfig-pool-persist @D@/pool.txt");
  add("AuthUserPassFile", "auth-user-pass @D@/credentials.txt");
  add("HttpProxyFile", "http-proxy 127.0.0.1 8080 @D@/proxy.txt basic");
  add("HttpProxyUserPassFile", "http-proxy-user-pass @D@/proxy.txt");
  add("SocksProxyFile", "socks-proxy 127.0.0.1 1080 @D@/socks.txt");

  // Spellings.
  add("LeadingBlanksAndTabs", " \t log\t@D@/openvpn.log");
  add("LeadingDoubleDash", "--log @D@/openvpn.log");
  add("UpperCase", "LOG @D@/openvpn.log");
  add("DoubleQuoted", "\"log\" \"@D@/open vpn.log\"");
  add("SingleQuoted", "'log' '@D@/openvpn.log'");
  add("QuotedWithDashes", "\"--log-append\" @D@/openvpn.log");
  add("EscapedBlank", "log @D@/open\\ vpn.log");
  add("TrailingComment", "log @D@/openvpn.log # note\nstatus @D@/status.txt ; note");
  add("CarriageReturnLineEnds", "dev null\r\nlog @D@/openvpn.log\r\nverb 3\r\n");
  add("SetenvOpt", "setenv opt log @D@/openvpn.log");
  add("SetenvOptManagement", "setenv opt management @D@/socket unix");
  add("UnclosedQuote", "log \"@D@/openvpn.log");
  add("ByteOrderMark", "\xEF\xBB\xBFlog @D@/openvpn.log\nverb 3");

  // Comments and inline blocks.
  add("DataInsideAClosedBlock", "<secret>\nlog @D@/openvpn.log\n</secret>", false, false);
  add("CommentedTagOpensNothing", "#<secret>\nlog @D@/openvpn.log\n#</secret>");
  add("IndentedCloseTag",
      "<secret>\nMIIB\n \t</secret>\nlog @D@/openvpn.log\n<secret>\nx\n</secret>");
  add("CloseTagFollowedByText",
      "<secret>\nMIIB\n</secret>tail\nlog @D@/openvpn.log\n<secret>\n</secret>");
  add("OtherCaseCloseTagClosesNothing", "<secret>\n</SECRET>\nlog @D@/openvpn.log\n</secret>",
      false, false);
  add("ConnectionBlockOptions",
      "<connection>\nremote 127.0.0.1 1194\nproto tcp-client\n"
      "http-proxy 127.0.0.1 8080 @D@/proxy.txt basic\n</connection>");
  add("CrlfBlocks", "<secret>\r\nMIIB\r\n</secret>\r\nlog @D@/openvpn.log\r\n");

  // OpenVPN reads pieces of 256 bytes, 255 inside inline blocks, each up to its first NUL.
  add("NulHidesALogAfterThePiece", std::string("#\0", 2) + filler + "log @D@/openvpn.log\n", true);
  add("NulHidesAPluginAfterThePiece", std::string("#\0", 2) + filler + "plugin @D@/evil.so\n",
      true);
  add("InlineLineSplitBeforeACloseTag",
      "<secret>\n" + filler + "x</secret>\nlog-append @D@/openvpn.log\n</secret>\n", true);
  add("InlineLineOfTheLongestLengthIsOneLine",
      "<secret>\n" + filler.substr(0, 245) + "</secret>\nlog-append @D@/openvpn.log\n</secret>\n",
      false, false);
  add("CloseTagLineSplitBeforeAnOption",
      "<secret>\nMIIB\n</secret>" + filler.substr(0, 246) + "log @D@/openvpn.log\n", true);
  add("LongestLinesWithLineFeeds",
      "#" + filler.substr(0, 253) + "\nlog @D@/openvpn.log\n#" + filler.substr(0, 252) + "\r\n");
  add("LineOfTheLimitWithLineFeed", "#" + filler + "\nlog @D@/openvpn.log\n", true);
  add("LineOfTheLimitWithCarriageReturn", "#" + filler.substr(0, 253) + "\r\nverb 3\r\n", true);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenVpnReading, ::testing::ValuesIn(hostileCases()), CaseName);

}  // namespace
}  // namespace vpnombrix::profile
