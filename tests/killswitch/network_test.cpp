// The network queries: how PowerShell is run (and relayed on 64-bit Windows), how its output is
// parsed into records, the backup layout of stored profiles and the quoting of outside text.
#include "killswitch/network.hpp"

#include <gtest/gtest.h>

#include "killswitch/manager.hpp"
#include "machine.hpp"
#include "support/named_case.hpp"

namespace vpnombrix::killswitch {
namespace {

using testing::Machine;
using vpnombrix::testing::CaseName;
using vpnombrix::testing::LogCapture;
using vpnombrix::testing::NamedCase;
using vpnombrix::testing::ScopedEnv;

#ifdef _WIN32
// The relay test puts this root into the environment and expects the path below to be built from
// it, so kSysnative must start with kSystemRoot. Each platform needs its own pair because the
// expected text is compared character by character, separators included.
const std::string kSystemRoot = "C:\\sysroot";
const std::string kSysnative = "C:\\sysroot\\sysnative\\WindowsPowerShell\\v1.0\\powershell.exe";
#else
const std::string kSystemRoot = "/sysroot";
const std::string kSysnative = "/sysroot/sysnative/WindowsPowerShell/v1.0/powershell.exe";
#endif

// Any non-empty arch counts as 64-bit Windows: the cases use a real folder and a bare "x" to the
// same effect, and an empty one means 32-bit.
struct RelayCase : NamedCase<RelayCase> {
  std::string arch;  // PROGRAMFILES(X86)
  std::string command;
  bool relayed;
};

class PowerShellRelay : public ::testing::TestWithParam<RelayCase> {};

TEST_P(PowerShellRelay, GoesThroughTheSixtyFourBitPowerShellOnlyWhenNeeded) {
  const auto& c = GetParam();
  Machine m;
  ScopedEnv arch("PROGRAMFILES(X86)", c.arch);
  ScopedEnv root("systemroot", kSystemRoot);
  // Both ways of running the command are scripted with different outputs, so the returned line
  // shows which arguments PowerShell really got. The relayed form passes the 64-bit executable and
  // the command as one argument after -Command.
  m.Answer({"-Command", kSysnative + " " + c.command}, "relayed");
  m.Answer({c.command}, "direct");
  EXPECT_EQ(Command(c.command), std::vector<std::string>{c.relayed ? "relayed" : "direct"});
  EXPECT_EQ(GetWinArch(), c.arch.empty() ? "32" : "64");
  // The relay is logged with the full nested command, and the direct path must leave no such
  // entry.
  auto logged = m.log_.With("Command: [PowerShell -Command " + kSysnative + " " + c.command + "]");
  EXPECT_EQ(logged.size(), c.relayed ? 1u : 0u);
  if (!logged.empty()) {
    EXPECT_EQ(logged[0].level, logger::Level::Info);
  }
}

// Relaying depends on the command text as well as on the system: the same Get-NetConnectionProfile
// is relayed with a non-empty variable and run directly with an empty one.
// Set-NetConnectionProfile shows that a similar cmdlet name is not enough, and the lower-case
// command shows that case matters.
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerShellRelay,
    ::testing::Values(
        RelayCase{{"ConnectionProfilesOn64"},
                  "C:\\Program Files (x86)",
                  "Get-NetConnectionProfile",
                  true},
        RelayCase{{"ConnectionProfilesOn32"}, "", "Get-NetConnectionProfile", false},
        RelayCase{
            {"RegistryOn64"}, "x", "-Command \"Get-ChildItem -Path 'Registry::HKLM' -Name\"", true},
        RelayCase{{"ActivatorOn64"}, "x", "[Activator]::CreateInstance()", true},
        RelayCase{{"MarkersAreCaseSensitive"}, "x", "get-netconnectionprofile registry", false},
        RelayCase{{"SetProfileIsNotRelayed"},
                  "x",
                  "Set-NetConnectionProfile -InterfaceIndex 3 -NetworkCategory Private",
                  false},
        RelayCase{{"WmiIsNotRelayed"}, "x", "Get-WmiObject -class win32_networkadapter", false}),
    CaseName);

// The output is trimmed as a whole and then split, so blank lines at the ends vanish while inner
// ones stay: "a\r\n\r\nb" gives "a", "" and "b". Empty output still gives one empty line, so
// callers can't take an empty vector as the sign of no output.
TEST(PowerShellCommand, ReturnsTrimmedLinesAndLogsFailuresWithTheirOutput) {
  struct Case {
    std::string stdoutText;
    int exit;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"  first\r\nsecond\r\n\r\n", 0, {"first", "second"}},
      {"", 0, {""}},
      {"a\r\n\r\nb", 0, {"a", "", "b"}},
      {"partial\r\n", 1, {"partial"}},
  };
  for (const auto& c : cases) {
    Machine m;
    m.Answer({"Get-Thing"}, c.stdoutText, c.exit);
    EXPECT_EQ(Command("Get-Thing"), c.lines) << c.stdoutText;
    // A non-zero exit changes only the log message and its error field; the lines printed before
    // the failure are still returned. The logged output is the raw text, before trimming.
    const std::string message = c.exit ? "PowerShell command error" : "PowerShell command result";
    auto entries = m.log_.With(message);
    ASSERT_EQ(entries.size(), 1u) << c.stdoutText;
    EXPECT_EQ(LogCapture::FieldText(entries[0], "psc"), "PowerShell");
    EXPECT_EQ(LogCapture::FieldText(entries[0], "command"), "Get-Thing");
    EXPECT_EQ(LogCapture::FieldText(entries[0], "output"), c.stdoutText);
    EXPECT_EQ(LogCapture::FieldText(entries[0], "error"), c.exit ? "exit status 1" : "<missing>");
  }
}

// PATH is narrowed to a directory where no PowerShell is found. The caller then gets the same
// single empty line as for a command that printed nothing, and only the error entry in the log
// tells the two apart.
TEST(PowerShellCommand, MissingPowerShellYieldsOneEmptyLine) {
  Machine m;
  ScopedEnv path("PATH", m.machine_.Path().string());
  EXPECT_EQ(Command("Get-NetConnectionProfile"), std::vector<std::string>{""});
  EXPECT_EQ(m.log_.With("PowerShell command error").size(), 1u);
}

TEST(WmiQuery, RunsTheThreeLineScriptAndKeepsOnlyTheAskedColumns) {
  Machine m;
  // The answer is tied to this exact text, so the order of the columns, their quoting and the line
  // breaks are all part of what is checked.
  const std::string script =
      "$FormatEnumerationLimit=-1\r\n"
      "$property = \"NetConnectionID\", \"Name\", \"InterfaceIndex\", \"NetConnectionStatus\"\r\n"
      "Get-WmiObject -class win32_networkadapter -Property $property";
  // A __GENUS line opens each row, which is why the noise before the first one is lost. __CLASS
  // and ServiceName are dropped as columns nobody asked for, and the line without a colon is
  // skipped.
  m.Answer({script},
           "noise: before any row\r\n"
           "__GENUS          : 2\r\n__CLASS          : Win32_NetworkAdapter\r\n"
           "InterfaceIndex   : 7\r\nName             : TAP-Windows Adapter V9\r\n"
           "NetConnectionID  : Ethernet 2\r\nNetConnectionStatus : 2\r\n"
           "ServiceName      : C:\\drivers\\tap.sys\r\nno colon here\r\n\r\n"
           "__GENUS          : 2\r\ninterfaceindex   : 3\r\nName : Intel: PRO/1000\r\n");
  WMIQuery query;
  query.Table = "win32_networkadapter";
  query.Columns = {"NetConnectionID", "Name", "InterfaceIndex", "NetConnectionStatus"};
  // Column names are matched in any case, but the row keeps the spelling that was printed: the
  // second row has the key "interfaceindex" although "InterfaceIndex" was asked for.
  const WMIQuery::Rows expected = {{0,
                                    {{"InterfaceIndex", "7"},
                                     {"Name", "TAP-Windows Adapter V9"},
                                     {"NetConnectionID", "Ethernet 2"},
                                     {"NetConnectionStatus", "2"}}},
                                   {1, {{"interfaceindex", "3"}, {"Name", "Intel: PRO/1000"}}}};
  EXPECT_EQ(query.execute(), expected);
  EXPECT_EQ(query.Data, expected);

  // With no columns the query returns no rows without running PowerShell, so the call count stays
  // at the one from the first query.
  WMIQuery none;
  none.Table = "win32_networkadapter";
  EXPECT_TRUE(none.execute().empty());
  EXPECT_EQ(m.tools_.Calls().size(), 1u);
}

// Only the first colon separates name from value, which keeps drive letters and paths whole. A
// name with nothing after its colon stays in the row with an empty value, and __GENUS opens the
// row without being stored in it.
TEST(WmiQuery, ValuesKeepEveryColonAfterTheFirst) {
  const auto rows = parseWMITable({"__GENUS : 2", "Path : C:\\Windows\\x:y", "Name:"});
  EXPECT_EQ(rows, (WMIQuery::Rows{{0, {{"Path", "C:\\Windows\\x:y"}, {"Name", ""}}}}));
}

TEST(NetworkInterfaces, RowsWithoutAUsableIndexAreLoggedAndDropped) {
  LogCapture log;
  // The index decides whether a row survives. " 7 " is accepted after trimming and -3 is accepted
  // as it is, while "x1", a missing index and 0 all drop the row. A bad status is milder: "two"
  // becomes 0 and the row stays, and "+2" reads as 2.
  const WMIQuery::Rows rows = {{0,
                                {{"InterfaceIndex", " 7 "},
                                 {"Name", "TAP-Windows Adapter V9"},
                                 {"NetConnectionID", "Ethernet 2"},
                                 {"NetConnectionStatus", "two"}}},
                               {1, {{"InterfaceIndex", "x1"}, {"Name", "broken"}}},
                               {2, {{"Name", "no index"}}},
                               {3, {{"InterfaceIndex", "0"}}},
                               {4, {{"InterfaceIndex", "-3"}, {"NetConnectionStatus", "+2"}}}};
  const auto interfaces = interfacesFromTable(rows);
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(Describe(interfaces[0]),
            "{InterfaceIndex:7 Name:TAP-Windows Adapter V9 Alias:Ethernet 2 ConnectionStatus:0}");
  EXPECT_EQ(Describe(interfaces[1]), "{InterfaceIndex:-3 Name: Alias: ConnectionStatus:2}");
  std::vector<std::string> raw;
  for (const auto& e : log.With("Can't parse interface index")) {
    raw.push_back(LogCapture::FieldText(e, "raw ni index"));
  }
  // The dropped rows are logged in table order with the text as found; a missing index shows up as
  // an empty string.
  EXPECT_EQ(raw, (std::vector<std::string>{"x1", "", "0"}));
  EXPECT_EQ(log.With("Found net connection: " + Describe(interfaces[0])).size(), 1u);
}

TEST(ConnectionProfiles, EachNameLineOpensARecord) {
  Machine m;
  // The second block runs into the third with no blank line between them, so it is the Name line
  // that separates records. The last block has an empty name and yields no record, and its alias
  // must not overwrite "Ethernet 2" in the one before.
  m.Answer({"Get-NetConnectionProfile"},
           "\r\nName             : Home: 5GHz\r\nInterfaceAlias   : Wi-Fi\r\n"
           "InterfaceIndex   : 12\r\nNetworkCategory  : Private\r\n"
           "IPv4Connectivity : Internet\r\n\r\n"
           "Name             : Unnamed\r\nInterfaceAlias   : Ethernet 2\r\n"
           "InterfaceIndex   : abc\r\nNetworkCategory  : Public\r\n"
           "Name             :\r\nInterfaceAlias   : dropped\r\n");
  const auto profiles = Manager(m.Paths()).getNetConnectionProfiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(Describe(profiles[0]),
            "{InterfaceIndex:12 InterfaceAlias:Wi-Fi NetworkCategory:Private Name:Home: 5GHz "
            "IsVPN:false}");
  // Unlike the WMI interfaces, a connection profile with an unreadable index is kept: "abc" is
  // logged and the index becomes 0.
  EXPECT_EQ(Describe(profiles[1]),
            "{InterfaceIndex:0 InterfaceAlias:Ethernet 2 NetworkCategory:Public Name:Unnamed "
            "IsVPN:false}");
  auto bad = m.log_.With("Can't parse interface index");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(LogCapture::FieldText(bad[0], "raw ncp index"), "abc");
  // A single empty line is what Command returns when nothing was printed, and it must give no
  // profiles.
  EXPECT_TRUE(parseNetConnectionProfiles({""}).empty());
}

TEST(StoredProfiles, ListsGuidsAndReadsEachOnesProperties) {
  Machine m;
  const std::string a = "{11111111-2222-3333-4444-555555555555}";
  const std::string b = "{AAAAAAAA-2222-3333-4444-555555555555}";
  const std::string empty = "{EEEEEEEE-2222-3333-4444-555555555555}";
  const std::string hostile = "{x'; Remove-Item C:\\ -Recurse; '}";
  auto props = [](const std::string& guid) {
    return std::vector<std::string>{testing::ProfileProperties(guid)};
  };
  // Listing lines are trimmed, and those without both braces are skipped. Anything between braces
  // is asked for, whatever its text, so the last entry checks that its quotes can't end the quoted
  // path in the next command.
  m.Answer({testing::kProfileListing},
           a + "\r\n  " + b + "  \r\nnot-a-guid\r\n{unclosed\r\n" + empty + "\r\n" + hostile);
  m.Answer(props(a),
           "ProfileName  : it's home\r\nDescription : Net: 1\r\nCategory : 0\r\n"
           "PSPath : Microsoft.PowerShell.Core\\Registry::HKEY_LOCAL_MACHINE\\x\r\n");
  m.Answer(props(b), "ProfileName : Office\r\nCategory : Private\r\n");
  // This answer is scripted for the doubled quotes only, so category 2 in the result proves that
  // the query was sent in its quoted form. The profile itself keeps the GUID unquoted.
  m.Answer(props("{x''; Remove-Item C:\\ -Recurse; ''}"), "Category : 2\r\n");
  const auto profiles = getNetworkConnectionProfiles();
  ASSERT_EQ(profiles.size(), 3u);
  // -999 stands for a category that could not be read, here the word "Private" where a number is
  // expected. It keeps such a profile distinct from one whose category really is 0.
  EXPECT_EQ(toJson(profiles),
            "[{\"GUID\":\"" + a +
                "\",\"Category\":0,\"Description\":\"Net: 1\",\"ProfileName\":\"it's home\"},"
                "{\"GUID\":\"" +
                b +
                "\",\"Category\":-999,\"Description\":\"\",\"ProfileName\":\"Office\"},"
                "{\"GUID\":\"{x'; Remove-Item C:\\\\ -Recurse; '}\",\"Category\":2,"
                "\"Description\":\"\",\"ProfileName\":\"\"}]");
  EXPECT_EQ(m.log_.With("Wrong category for GUID " + b + " - `Private`").size(), 1u);
  // The listing, then one property query per GUID (the empty one dropped, the hostile quoted).
  auto steps = m.Steps();
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[4], "PS:" + props("{x''; Remove-Item C:\\ -Recurse; ''}")[0]);
}

TEST(StoredProfiles, CategoryChangeIsOneQuotedCommandAndAlwaysSucceeds) {
  Machine m;
  // PowerShell is made to fail, yet the function still returns true, so its result says nothing
  // about whether the category was changed.
  m.tools_.Script("PowerShell", {{"exit", 1}, {"stderr", "access denied"}});
  EXPECT_TRUE(setNetworkConnectionProfileCategory("{it's}", 1));
  EXPECT_EQ(m.Steps(),
            std::vector<std::string>{
                "PS:-Command \"Set-ItemProperty -Path 'Registry::HKEY_LOCAL_MACHINE\\SOFTWARE\\"
                "Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles\\{it''s}' -Name "
                "'Category' -Type Dword -Value 1\""});
}

// Keys are read in any case, but writing them back gives one fixed spelling and order. A missing
// Category becomes -999 and missing texts become empty, so only a wrong type or structure is
// refused.
TEST(ProfilesJson, ReadsKeysInAnyCaseAndRefusesOtherShapes) {
  auto read = profilesFromJson(
      R"([{"guid":"{g}","CATEGORY":1,"Description":"d","profileName":"p"},{"GUID":"{h}"}])");
  ASSERT_TRUE(read);
  EXPECT_EQ(toJson(*read), R"([{"GUID":"{g}","Category":1,"Description":"d","ProfileName":"p"},)"
                           R"({"GUID":"{h}","Category":-999,"Description":"","ProfileName":""}])");
  // 4294967296 is 2^32; cut to 32 bits it would turn into 0, a category that profiles really use,
  // so it has to be refused instead.
  for (const char* bad : {"", "{}", "[1]", R"([{"Category":"0"}])", R"([{"GUID":5}])",
                          R"([{"Category":4294967296}])", "[{"}) {
    EXPECT_FALSE(profilesFromJson(bad)) << bad;
  }
}

TEST(PowerShellQuoting, NeutralisesQuotesAndExpansions) {
  // Single quotes are doubled, while backtick, dollar and double quote get a backtick in front.
  // Both rules apply at once because the text lands in a single-quoted path inside a double-quoted
  // -Command argument. The typographic quotes and the dash share the bytes E2 80, so the third
  // byte decides whether anything is added.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain name", "plain name"},
      {"it's", "it''s"},
      {"'; Remove-Item C:\\ -Recurse; '", "''; Remove-Item C:\\ -Recurse; ''"},
      {"$(Stop-Computer)", "`$(Stop-Computer)"},
      {"a`b\"c", "a``b`\"c"},
      // Typographic single quotes end a single-quoted string too; double ones a double-quoted.
      {"\xE2\x80\x98x\xE2\x80\x99", "\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99"},
      {"\xE2\x80\x9Cx\xE2\x80\x9D", "`\xE2\x80\x9Cx`\xE2\x80\x9D"},
      {"\xE2\x80\x94 dash", "\xE2\x80\x94 dash"},
      // A broken sequence does not hide the quote that starts right after it.
      {"a\xE2\x80\xE2\x80\x98; b'", "a\xE2\x80\xE2\x80\x98\xE2\x80\x98; b''"},
      {"\xE2\x80\xE2\x80\x9D $x", "\xE2\x80`\xE2\x80\x9D `$x"},
      {"\xD0\x94\xD0\xBE\xD0\xBC", "\xD0\x94\xD0\xBE\xD0\xBC"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(QuoteForPowerShell(text), quoted) << text;
}

// Hex digits may be in either case. The refused texts each break one rule, such as a missing pair
// of braces, a last group of 11 or 13 digits, a dash moved by one place, or a quote where a digit
// belongs.
TEST(BracedGuid, AcceptsOnlyTheEightFourFourFourTwelveShape) {
  EXPECT_TRUE(IsBracedGuid("{0a1B2c3D-4e5F-6789-abcd-EF0123456789}"));
  for (const char* bad :
       {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", "{0a1b2c3d-4e5f-6789-abcd-ef012345678}",
        "{0a1b2c3d-4e5f-6789-abcd-ef01234567890}", "{0a1b2c3d-4e5f-6789-abcd-ef012345678g}",
        "{0a1b2c3d4-e5f-6789-abcd-ef0123456789}", "{0a1b2c3d-4e5f-6789-abcd-ef0123456'89}", "{}",
        ""}) {
    EXPECT_FALSE(IsBracedGuid(bad)) << bad;
  }
}

// InSlice compares whole words, so "Nam" does not match "Name". InString looks for a part of the
// text and, unlike InSlice, minds the case.
TEST(TextHelpers, InSliceIgnoresCaseAndInStringFindsSubstrings) {
  EXPECT_TRUE(InSlice("NAME", {"Caption", "Name"}));
  EXPECT_FALSE(InSlice("Nam", {"Name"}));
  EXPECT_FALSE(InSlice("x", {}));
  EXPECT_TRUE(InString("TAP-Windows Adapter V9", "TAP-Windows"));
  EXPECT_FALSE(InString("tap-windows", "TAP-Windows"));
}

}  // namespace
}  // namespace vpnombrix::killswitch
