// The configuration rewrite: the client's settings, and the unsafe directives that never reach
// OpenVPN, however they are spelled or wrapped.

#include "profile/config.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/named_case.hpp"

namespace vpnombrix::profile {
namespace {

using vpnombrix::testing::CaseName;
using vpnombrix::testing::LogCapture;
using vpnombrix::testing::NamedCase;

// Runs prepareConfig on profiles made from small texts and compares the whole result, so a changed
// blank or line ending fails too. The Rewrite cases cover what the settings change,
// UnsafeDirective the single lines that must be commented out and logged, and InlineBlock where a
// block's data ends and options begin again. Readable and OptionLine call CheckLinesReadable and
// parseOptionLine directly, without a profile. The case tables fill their structs by position, so
// the order of the fields matters.
struct RewriteCase : NamedCase<RewriteCase> {
  std::string config;
  // Chooses which of the two texts is rewritten; a value other than "udp" or "tcp", such as
  // "auto", gives an empty result.
  std::string protocol = "udp";
  // False puts a # before lines with block-outside-dns; true removes every # from them.
  bool customDNS = false;
  // True removes every # from lines with "mssfix 0"; false leaves exactly one, however many there
  // were. Another value, such as "mssfix 1400", is not touched.
  bool hideVPNUsage = false;
  // The chosen server, with or without a port. Empty means that none is chosen, and the remote
  // lines then stay as they are.
  std::string ip;
  std::string expected;
  std::string expectedIP;
};

class Rewrite : public ProfileTest, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(Rewrite, WritesTheRunProtocolsTextForTheSettings) {
  const auto& c = GetParam();
  // The text of the protocol that is not run gets a marker of its own, so picking the wrong one
  // shows up in the result.
  auto profile = Make({.DataTCP = c.protocol == "tcp" ? c.config : "tcp text",
                       .DataUDP = c.protocol == "tcp" ? "udp text" : c.config,
                       .CustomDNS = c.customDNS,
                       .HideVPNUsage = c.hideVPNUsage,
                       .IP = c.ip,
                       .TestingProtocol = c.protocol});
  const std::string config = profile->prepareConfig();
  EXPECT_EQ(config, c.expected);
  // The rewrite keeps one output line for each input line: a dropped option leaves an empty line
  // instead of vanishing. The empty result for an unknown protocol is the exception.
  EXPECT_EQ(std::count(config.begin(), config.end(), '\n'),
            c.expected.empty() ? 0 : std::count(c.config.begin(), c.config.end(), '\n'));
  EXPECT_EQ(profile->Get().IP, c.expectedIP);
  EXPECT_EQ(profile->ToJson()["ip"], c.expectedIP);
  // Lines changed because of a setting are not reported as unsafe.
  EXPECT_TRUE(log_.With("profile: Unsafe directive removed").empty());
}

// A line that a setting changes is also trimmed: "  block-outside-dns  " becomes
// "#block-outside-dns", while "#block-outside-dns" gains a second #. When several rules match one
// line, the later one wins, so "block-outside-dns comp-lzo no" ends up empty instead of commented.
// Remote lines change only if one of them names the chosen server: that line then keeps its exact
// bytes, and the others, remote-random included, are commented out. If none names it, all of them
// stay, since commenting them all would leave no server to connect to.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rewrite,
    ::testing::Values(
        RewriteCase{{"BlockOutsideDnsCommentedWithoutCustomDns"},
                    "dev tun\n  block-outside-dns  \n#block-outside-dns\n",
                    "udp",
                    false,
                    false,
                    "",
                    "dev tun\n#block-outside-dns\n##block-outside-dns\n",
                    ""},
        RewriteCase{{"BlockOutsideDnsEnabledWithCustomDns"},
                    "#block-outside-dns\nignore-unknown-option block-outside-dns##\n",
                    "udp",
                    true,
                    false,
                    "",
                    "block-outside-dns\nignore-unknown-option block-outside-dns\n",
                    ""},
        RewriteCase{{"MssfixCommentedOnceWithoutHiding"},
                    "mssfix 0\n##mssfix 0\r\nmssfix 1400",
                    "udp",
                    false,
                    false,
                    "",
                    "#mssfix 0\n#mssfix 0\nmssfix 1400",
                    ""},
        RewriteCase{{"MssfixEnabledWhenHiding"},
                    "mssfix 0\n ##mssfix 0#",
                    "udp",
                    false,
                    true,
                    "",
                    "mssfix 0\nmssfix 0",
                    ""},
        RewriteCase{{"MaxRoutesAndCompLzoEmptied"},
                    "a\nmax-routes 1000\ncomp-lzo no\r\nb",
                    "udp",
                    false,
                    false,
                    "",
                    "a\n\n\nb",
                    ""},
        RewriteCase{{"LastApplyingRuleDecides"},
                    "block-outside-dns comp-lzo no\nmssfix 0 max-routes 1000",
                    "udp",
                    false,
                    false,
                    "",
                    "\n",
                    ""},
        RewriteCase{{"ChosenServerKeptOthersCommented"},
                    "remote 203.0.113.4 1194\n  remote 198.51.100.9 1194 \nremote-random\n",
                    "udp",
                    false,
                    false,
                    "203.0.113.4:1194",
                    "remote 203.0.113.4 1194\n#remote 198.51.100.9 1194\n#remote-random\n",
                    "203.0.113.4"},
        // The chosen address is compared whole: a longer address that begins with it, or an
        // address named only in a comment, is another server.
        RewriteCase{{"LongerAddressIsAnotherServer"},
                    "remote 203.0.113.40 1194\nremote 203.0.113.4 1194\nremote 198.51.100.9 1194",
                    "tcp",
                    false,
                    false,
                    "203.0.113.4",
                    "#remote 203.0.113.40 1194\nremote 203.0.113.4 1194\n#remote 198.51.100.9 1194",
                    "203.0.113.4"},
        RewriteCase{{"OnlyALongerAddressIsNoChosenServer"},
                    "remote 203.0.113.40 1194\nremote 198.51.100.9 1194",
                    "tcp",
                    false,
                    false,
                    "203.0.113.4",
                    "remote 203.0.113.40 1194\nremote 198.51.100.9 1194",
                    "203.0.113.4"},
        RewriteCase{{"AddressInACommentIsNoChosenServer"},
                    "remote 198.51.100.9 1194 # 203.0.113.4 retired\nremote 198.51.100.7 1194",
                    "udp",
                    false,
                    false,
                    "203.0.113.4",
                    "remote 198.51.100.9 1194 # 203.0.113.4 retired\nremote 198.51.100.7 1194",
                    "203.0.113.4"},
        RewriteCase{{"ChosenAddressQuotedSpacedOrBeforeCarriageReturn"},
                    "remote \"203.0.113.4\" 1194\nremote  203.0.113.4\r\nremote 203.0.113.4x\n"
                    "  remote '203.0.113.4' 443",
                    "udp",
                    false,
                    false,
                    "203.0.113.4",
                    "remote \"203.0.113.4\" 1194\nremote  203.0.113.4\r\n#remote 203.0.113.4x\n"
                    "  remote '203.0.113.4' 443",
                    "203.0.113.4"},
        RewriteCase{{"UnknownServerChangesNoRemoteLine"},
                    "remote 203.0.113.4 1194\nremote 198.51.100.9 1194\nremote-random",
                    "udp",
                    false,
                    false,
                    "192.0.2.1:443",
                    "remote 203.0.113.4 1194\nremote 198.51.100.9 1194\nremote-random",
                    "192.0.2.1"},
        RewriteCase{{"TcpRunTakesTheTcpText"},
                    "proto tcp\ncomp-lzo no",
                    "tcp",
                    false,
                    false,
                    "",
                    "proto tcp\n",
                    ""},
        RewriteCase{
            {"OtherProtocolGivesEmptyText"}, "dev tun\n", "auto", false, false, "", "", ""}),
    CaseName);

// Each line alone as the whole configuration; the directive is the one logged.
struct UnsafeCase : NamedCase<UnsafeCase> {
  // Becomes the first line of the text; a harmless remote line follows it.
  std::string line;
  // The name as logged: lower case, without quotes, leading dashes or a "setenv opt" prefix. The
  // line "  --Plugin x.dll" is logged as "plugin".
  std::string directive;
};

class UnsafeDirective : public ProfileTest, public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeDirective, IsCommentedOutAndLogged) {
  const auto& c = GetParam();
  auto profile =
      Make({.Id = "vpn1", .DataUDP = c.line + "\nremote 10.0.0.1 1194", .TestingProtocol = "udp"});
  // The # goes before the untouched line, so blanks, quotes and a carriage return survive: " \t up
  // /x" becomes "# \t up /x". The remote line after it must not change.
  EXPECT_EQ(profile->prepareConfig(), "#" + c.line + "\nremote 10.0.0.1 1194");
  auto warnings = log_.With("profile: Unsafe directive removed");
  // Exactly one warning is expected, and the test must stop here otherwise, because the first
  // entry is read next.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logger::Level::Warning);
  EXPECT_EQ(LogCapture::FieldText(warnings[0], "directive"), c.directive);
  EXPECT_EQ(LogCapture::FieldText(warnings[0], "profile_id"), "vpn1");
}

// Makes one case for each directive that is refused whatever its arguments, then adds by hand the
// directives refused only in some forms and the unusual spellings.
std::vector<UnsafeCase> unsafeCases() {
  std::vector<UnsafeCase> cases;
  for (std::string name : {"plugin",
                           "script-security",
                           "up",
                           "down",
                           "route-up",
                           "route-pre-down",
                           "ipchange",
                           "client-connect",
                           "client-disconnect",
                           "learn-address",
                           "auth-user-pass-verify",
                           "tls-verify",
                           "tls-crypt-v2-verify",
                           "tls-export-cert",
                           "win-sys",
                           "engine",
                           "providers",
                           "pkcs11-providers",
                           "iproute",
                           "management",
                           "management-client-auth",
                           "management-hold",
                           "config",
                           "cd",
                           "chroot",
                           "tmp-dir",
                           "log",
                           "log-append",
                           "status",
                           "writepid",
                           "replay-persist",
                           "dns-updown",
                           "genkey",
                           "ifconfig-pool-persist"}) {
    // A forward slash keeps the line well formed; parseOptionLine rejects an unquoted "C:\x".
    UnsafeCase c{{}, name + " C:/x", name};
    // Test names may hold only letters, digits and underscores, so "route-up" is shown as
    // "route_up". The loop assigns the name first and then edits it in place; the directive keeps
    // its dashes.
    for (char& ch : c.name = name) {
      if (ch == '-') ch = '_';
    }
    cases.push_back(c);
  }
  auto add = [&](std::string name, std::string line, std::string directive) {
    cases.push_back({{std::move(name)}, std::move(line), std::move(directive)});
  };
  // From here to the SOCKS proxy, the directive itself is allowed and only the form that names a
  // file is refused. SafeLinesAreLeftAsTheyAre holds the allowed forms.
  add("AuthUserPassNamingAFile", "auth-user-pass creds.txt", "auth-user-pass");
  add("HttpProxyNamingAFile", "http-proxy 10.0.0.2 8080 proxy.txt basic", "http-proxy");
  add("HttpProxyNamingAWindowsPath", "http-proxy 10.0.0.2 8080 C:\\p.txt", "http-proxy");
  // Only the lower-case word "auto" is a keyword in this place, so "AUTO" counts as a file name.
  add("HttpProxyNamingAFileCalledAUTO", "http-proxy 10.0.0.2 8080 AUTO", "http-proxy");
  add("HttpProxyUserPassNamingAFile", "http-proxy-user-pass p.txt", "http-proxy-user-pass");
  add("SocksProxyNamingAFile", "socks-proxy 10.0.0.2 1080 s.txt", "socks-proxy");
  // The spellings below all reach the same option in OpenVPN, so the name has to be normalised
  // before it is looked up.
  add("LeadingBlanks", " \t up /x", "up");
  add("LeadingDoubleDash", "--up /x", "up");
  add("UpperCase", "UP /x", "up");
  add("MixedCaseWithDashes", "  --Plugin x.dll", "plugin");
  add("DoubleQuoted", "\"up\" /x", "up");
  add("SingleQuoted", "'up' /x", "up");
  add("QuotedWithDashes", "\"--down\" /x", "down");
  add("CarriageReturn", "up /x\r", "up");
  // OpenVPN reads what follows "setenv opt" as an option in its own right, so the check has to
  // look past those two words.
  add("SetenvOpt", "setenv opt up /x", "up");
  add("SetenvOptManagement", "setenv opt management 127.0.0.1 7505", "management");
  // This line does not parse as valid, yet it must still be caught: a failed parse is no reason to
  // let a line through.
  add("UnclosedQuoteStillCaught", "up \"/x", "up");
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsafeDirective, ::testing::ValuesIn(unsafeCases()), CaseName);

TEST_F(ProfileTest, SafeLinesAreLeftAsTheyAre) {
  // Near misses of the refused forms. "setup", "upx" and "status-version" only begin like a
  // refused name, and "setenv FOO up" lacks the word "opt". In --"up" the quotes start inside the
  // word and stay part of it, unlike "--down" quoted as a whole. The auth-user-pass block carries
  // its data inline and names no file.
  const std::string config =
      "# up /x\n; up /x\n  #up /x\nremote up.example.com 1194\nauth-user-pass\n"
      "http-proxy 10.0.0.2 8080\nhttp-proxy 10.0.0.2 8080 auto\n"
      "http-proxy 10.0.0.2 8080 auto-nct ntlm\nsocks-proxy 10.0.0.2 1080\nsetenv FOO up\n"
      "setup /x\nupx /x\nstatus-version 2\n--\"up\" /x\ndev tun\n<auth-user-pass>\nu\np\n"
      "</auth-user-pass>";
  auto profile = Make({.DataUDP = config, .TestingProtocol = "udp"});
  EXPECT_EQ(profile->prepareConfig(), config);
  EXPECT_TRUE(log_.With("profile: Unsafe directive removed").empty());
}

TEST_F(ProfileTest, ByteOrderMarkOnTheFirstLineDoesNotHideADirective) {
  auto profile = Make({.DataUDP = "\xEF\xBB\xBFup /x\ndev tun", .TestingProtocol = "udp"});
  // The # goes before the mark, so the line now starts with a comment sign and the mark no longer
  // opens the text.
  EXPECT_EQ(profile->prepareConfig(), "#\xEF\xBB\xBFup /x\ndev tun");
}

// Inline blocks: data inside is left alone, and a crafted block cannot hide an option from the
// rewrite that OpenVPN would read.
struct BlockCase : NamedCase<BlockCase> {
  std::string config;
  std::string expected;
  // The names expected in the log, one for each line commented out, in the order of the text.
  std::vector<std::string> directives;
  // Both settings come last so that a case can leave them out.
  bool customDNS = false;
  bool hideVPNUsage = false;
};

class InlineBlock : public ProfileTest, public ::testing::WithParamInterface<BlockCase> {};

// Comparing the whole list of logged names makes a missed line, a false alarm and a changed order
// all fail.
TEST_P(InlineBlock, IsReadAsOpenVpnReadsIt) {
  const auto& c = GetParam();
  auto profile = Make({.DataUDP = c.config,
                       .CustomDNS = c.customDNS,
                       .HideVPNUsage = c.hideVPNUsage,
                       .TestingProtocol = "udp"});
  EXPECT_EQ(profile->prepareConfig(), c.expected);
  std::vector<std::string> logged;
  for (const auto& e : log_.With("profile: Unsafe directive removed")) {
    logged.push_back(LogCapture::FieldText(e, "directive"));
  }
  EXPECT_EQ(logged, c.directives);
}

// An opening tag must be the only word on its line, though dashes, quotes and a trailing comment
// are accepted; "<ca> x" opens nothing. A closing tag only has to start its line after blanks, in
// the same case, so "</ca>up /y" closes the block and "</CA>" does not. Inside a connection block
// the lines are options and are checked like any others. The last two cases show that the unsafe
// check has the final word: hiding strips "##plugin x.dll mssfix 0" of its signs, then the check
// puts one back and logs the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, InlineBlock,
    ::testing::Values(
        BlockCase{{"DataInsideABlockIsLeftAlone"},
                  "<ca>\nup /x\nMIIB\n</ca>\n--<key>\nplugin x\n</key>\n\"<tls-auth>\"\ncd "
                  "/\n</tls-auth>",
                  "<ca>\nup /x\nMIIB\n</ca>\n--<key>\nplugin x\n</key>\n\"<tls-auth>\"\ncd "
                  "/\n</tls-auth>",
                  {}},
        BlockCase{{"OpeningTagWithACommentOpens"},
                  "<ca> # note\nup /x\n</ca>",
                  "<ca> # note\nup /x\n</ca>",
                  {}},
        BlockCase{{"ClosingTagWithOtherCaseDoesNotClose"},
                  "<ca>\n</CA>\nup /x\n</ca>",
                  "<ca>\n</CA>\nup /x\n</ca>",
                  {}},
        // A later line that closes the tag again must not make the option look like data.
        BlockCase{{"IndentedClosingTagCloses"},
                  "<ca>\nMIIB\n \t</ca>\nup /x\n</ca>",
                  "<ca>\nMIIB\n \t</ca>\n#up /x\n</ca>",
                  {"up"}},
        BlockCase{{"ClosingTagFollowedByTextCloses"},
                  "<ca>\nMIIB\n</ca>up /y\nup /x\n</ca>",
                  "<ca>\nMIIB\n</ca>up /y\n#up /x\n</ca>",
                  {"up"}},
        BlockCase{{"TagWithASecondWordDoesNotOpen"},
                  "<ca> x\nup /x\n</ca>",
                  "<ca> x\n#up /x\n</ca>",
                  {"up"}},
        BlockCase{
            {"CommentedTagDoesNotOpen"}, "#<ca>\nup /x\n</ca>", "#<ca>\n#up /x\n</ca>", {"up"}},
        BlockCase{{"UnclosedBlockIsNotTrusted"}, "<ca>\nMIIB\nup /x", "<ca>\nMIIB\n#up /x", {"up"}},
        BlockCase{{"BlockNamedAfterAnUnsafeOption"},
                  "<up>\n/tmp/x.sh\n</up>\n<Config>\nx\n</Config>",
                  "#<up>\n/tmp/x.sh\n</up>\n#<Config>\nx\n</Config>",
                  {"up", "config"}},
        BlockCase{{"ConnectionBlockLinesAreOptions"},
                  "<connection>\nremote 10.0.0.1 1194\n --up /x\nhttp-proxy 10.0.0.2 80 f\n"
                  "</connection>\nlog /y",
                  "<connection>\nremote 10.0.0.1 1194\n# --up /x\n#http-proxy 10.0.0.2 80 f\n"
                  "</connection>\n#log /y",
                  {"up", "http-proxy", "log"}},
        BlockCase{{"BlockInsideConnectionEndsWithIt"},
                  "<connection>\n<http-proxy-user-pass>\nup /x\n</connection>\ncd /",
                  "<connection>\n<http-proxy-user-pass>\n#up /x\n</connection>\n#cd /",
                  {"up", "cd"}},
        // OpenVPN refuses a configuration with a block that never closes; from there on the
        // rewrite trusts no block, so that no text is searched for a closing tag twice.
        BlockCase{{"NoBlockAfterAnUnclosedOneIsTrusted"},
                  "<a>\n<ca>\nup /x\n</ca>",
                  "<a>\n<ca>\n#up /x\n</ca>",
                  {"up"}},
        BlockCase{{"NoBlockAfterAnUnclosedConnectionIsTrusted"},
                  "<connection>\nremote 10.0.0.1\n<ca>\nup /x\n</ca>",
                  "<connection>\nremote 10.0.0.1\n<ca>\n#up /x\n</ca>",
                  {"up"}},
        BlockCase{{"AnUnclosedBlockInAConnectionEndsTrustOnlyThere"},
                  "<connection>\n<key>\n<ca>\nup /x\n</ca>\n</connection>\n<ca>\nplugin y\n</ca>\n"
                  "cd /",
                  "<connection>\n<key>\n<ca>\n#up /x\n</ca>\n</connection>\n<ca>\nplugin y\n</ca>\n"
                  "#cd /",
                  {"up", "cd"}},
        BlockCase{{"CustomDnsCannotReEnableAnUnsafeLine"},
                  "#up /x.sh block-outside-dns",
                  "#up /x.sh block-outside-dns",
                  {"up"},
                  true},
        BlockCase{{"HidingCannotReEnableAnUnsafeLine"},
                  "##plugin x.dll mssfix 0",
                  "#plugin x.dll mssfix 0",
                  {"plugin"},
                  false,
                  true}),
    CaseName);

// Texts that OpenVPN would split into other lines than the rewrite: its reader takes pieces of
// 256 bytes (refusing one that fills them), 255 inside inline blocks, and ends each at a NUL.
struct ReadableCase : NamedCase<ReadableCase> {
  std::string text;
  // The full error message that is expected.
  std::string reason;
};

class Readable : public ::testing::TestWithParam<ReadableCase> {};

TEST_P(Readable, OnlyWhenOpenVpnReadsTheSameLines) {
  // An empty reason stands for a text that is read whole.
  auto readable = CheckLinesReadable(GetParam().text);
  if (GetParam().reason.empty()) {
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(readable.has_value()) << errortypes::MessageOf(*readable.error());
  } else {
    // Stops here on an unexpected success, because the next line needs an error to read.
    ASSERT_FALSE(readable.has_value());
    EXPECT_EQ(errortypes::MessageOf(*readable.error()), GetParam().reason);
  }
}

// The count includes the line feed, if there is one: a #, 253 letters, one more x and the line
// feed make 256.
std::string tooLong(int line, int bytes) {
  return "line " + std::to_string(line) + " is " + std::to_string(bytes) +
         " bytes long, more than the 255 bytes that OpenVPN reads as one line";
}

std::string nul(int line) {
  return "line " + std::to_string(line) + " contains a NUL byte";
}

// With a # before it and a line feed after it, this makes 255 bytes, the longest line accepted.
const std::string kX253(253, 'x');

// Each limit is tried on both sides, at 255 and at 256 bytes, with and without a line ending. In
// InlineLineSplitBeforeACloseTag the first 255 bytes are all x, so OpenVPN's next piece would
// start with "</secret>", close the block and read log-append as an option. In
// NulBeforeAnOptionAfterThePiece the NUL makes a full piece of 256 bytes look short, and "log"
// would start the next one; that line is also too long, but the NUL is what gets reported. Texts
// with a NUL are given their length, since a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(
    Cases, Readable,
    ::testing::Values(
        ReadableCase{{"Empty"}, "", ""},
        ReadableCase{{"Ordinary"}, "client\r\ndev tun\n<ca>\nMIIB\n</ca>\n", ""},
        ReadableCase{{"LongestLineWithLineFeed"}, "#" + kX253 + "\nup /x", ""},
        ReadableCase{{"LineFeedMakesItTooLong"}, "#" + kX253 + "x\nup /x", tooLong(1, 256)},
        ReadableCase{{"LongestLineWithCarriageReturn"}, "#" + kX253.substr(1) + "\r\nup /x", ""},
        ReadableCase{{"CarriageReturnMakesItTooLong"}, "#" + kX253 + "\r\nup /x", tooLong(1, 256)},
        ReadableCase{{"LongestLastLine"}, "dev tun\n#" + kX253 + "x", ""},
        ReadableCase{{"LastLineTooLong"}, "dev tun\n#" + kX253 + "xx", tooLong(2, 256)},
        ReadableCase{{"LongestInlineLine"}, "<ca>\n" + kX253 + "x\n</ca>", ""},
        ReadableCase{{"InlineLineTooLong"}, "<ca>\n" + kX253 + "xx\n</ca>", tooLong(2, 256)},
        ReadableCase{{"InlineLineSplitBeforeACloseTag"},
                     "<secret>\n" + kX253 + "xx</secret>\nlog-append /x\n</secret>",
                     tooLong(2, 265)},
        ReadableCase{{"CloseTagLineWithAnOptionAfterThePiece"},
                     "<ca>\nMIIB\n</ca>" + kX253 + "log /x\n",
                     tooLong(3, 265)},
        ReadableCase{{"NulBeforeAnOptionAfterThePiece"},
                     std::string("#\0", 2) + kX253 + "x" + "log /tmp/x.log\n",
                     nul(1)},
        ReadableCase{{"NulOnALaterShortLine"}, std::string("dev tun\nup\0 /x", 14), nul(2)},
        ReadableCase{{"NulInInlineData"}, std::string("<ca>\nMI\0IB\n</ca>", 17), nul(2)},
        ReadableCase{{"FirstFaultIsNamed"},
                     "a\nb\n" + std::string(300, 'x') + std::string("\n\0", 2),
                     tooLong(3, 301)}),
    CaseName);

TEST(OptionLine, SplitsWordsAsOpenVpnDoes) {
  // Double quotes group words, single quotes also keep a backslash as it is, and outside quotes a
  // backslash keeps the blank after it in the word. The # ends the line, so x is no word.
  EXPECT_EQ(parseOptionLine("  remote \"a b\" 'c\\d' e\\ f # x").words,
            (std::vector<std::string>{"remote", "a b", "c\\d", "e f"}));
  // A semicolon starts a comment only at the start of a word; inside one it is an ordinary
  // character.
  EXPECT_EQ(parseOptionLine("up;x y").words, (std::vector<std::string>{"up;x", "y"}));
  // An unclosed quote and a backslash before an ordinary letter both make the line invalid.
  EXPECT_FALSE(parseOptionLine("up \"x").valid);
  EXPECT_FALSE(parseOptionLine("up C:\\x").valid);
  EXPECT_TRUE(parseOptionLine("; comment").words.empty());
}

}  // namespace
}  // namespace vpnombrix::profile
