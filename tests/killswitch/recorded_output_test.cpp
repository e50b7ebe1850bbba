// PowerShell outputs as Windows prints them (blank lines around blocks, carriage returns, error
// records, system properties) through the three parsers of the network queries, each run the
// way the query runs it: the WMI list format, "Get-NetConnectionProfile", and the stored network
// profiles with the backup text they become.
#include <gtest/gtest.h>

#include "killswitch/manager.hpp"
#include "killswitch/network.hpp"
#include "machine.hpp"
#include "support/named_case.hpp"

namespace vpnombrix::killswitch {
namespace {

using testing::kProfileListing;
using testing::kProfilesKey;
using testing::Machine;
using testing::ProfileProperties;
using testing::SetProfileCategory;
using vpnombrix::testing::CaseName;
using vpnombrix::testing::NamedCase;

const std::string kWmiScript =
    "$FormatEnumerationLimit=-1\r\n$property = \"Name\"\r\nGet-WmiObject -class x -Property "
    "$property";
const std::string kGuidA = "{3E8B5C1A-0F4D-4B7E-9C2A-6D1E8F0A2B3C}";
const std::string kGuidB = "{7A2D9E4F-1B3C-4D5E-8F6A-0B1C2D3E4F5A}";
const std::string kGuidC = "{C0FFEE00-1111-2222-3333-444455556666}";


// The path lines Get-ItemProperty prints after the asked properties.
std::string pathLines(const std::string& guid) {
  return "PSPath       : Microsoft.PowerShell.Core\\" + kProfilesKey + "\\" + guid +
         "\r\nPSParentPath : Microsoft.PowerShell.Core\\" + kProfilesKey + "\r\nPSChildName  : " + guid +
         "\r\nPSProvider   : Microsoft.PowerShell.Core\\Registry\r\n";
}

// Makes PowerShell print these bytes (not necessarily UTF-8) for exactly these arguments.
void answer(Machine& m, const std::string& args, const std::string& output, int exit = 0) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : output) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  m.tools_.Script("PowerShell",
                  {{"args", std::vector<std::string>{args}}, {"stdout_hex", hex}, {"exit", exit}});
}

enum class Query { Wmi, Connections, Stored };

struct RecordedCase : NamedCase<RecordedCase> {
  Query query;
  // What PowerShell printed: the WMI script's or Get-NetConnectionProfile's output, or the
  // registry listing of stored profiles.
  std::string output;
  int exit = 0;
  // Stored profiles: the GUIDs whose properties must be asked for, in order, with the output of
  // each property query.
  std::vector<std::pair<std::string, std::string>> properties{};
  // The records, rendered: rows as "#n name=value|...", connection profiles as Describe gives
  // them, one per line, and stored profiles as their backup text.
  std::string expected{};
};

std::string render(const WMIQuery::Rows& rows) {
  std::string out;
  for (const auto& [number, row] : rows) {
    out += "#" + std::to_string(number);
    for (const auto& [name, value] : row) out += " " + name + "=" + value + "|";
    out += "\n";
  }
  return out;
}

std::string render(const std::vector<NetConnectionProfile>& profiles) {
  std::string out;
  for (const auto& p : profiles) out += Describe(p) + "\n";
  return out;
}

class RecordedOutput : public ::testing::TestWithParam<RecordedCase> {};

TEST_P(RecordedOutput, ParsesIntoTheseRecords) {
  const auto& c = GetParam();
  Machine m;
  switch (c.query) {
    case Query::Wmi: {
      answer(m, kWmiScript, c.output, c.exit);
      EXPECT_EQ(render(WMIQuery{}.getWMITable(kWmiScript)), c.expected);
      break;
    }
    case Query::Connections: {
      answer(m, "Get-NetConnectionProfile", c.output, c.exit);
      EXPECT_EQ(render(Manager(m.Paths()).getNetConnectionProfiles()), c.expected);
      break;
    }
    case Query::Stored: {
      answer(m, kProfileListing, c.output, c.exit);
      std::vector<std::string> queries{"PS:" + kProfileListing};
      for (const auto& [guid, output] : c.properties) {
        answer(m, ProfileProperties(guid), output, output.starts_with("Get-ItemProperty :") ? 1 : 0);
        queries.push_back("PS:" + ProfileProperties(guid));
      }
      const auto profiles = getNetworkConnectionProfiles();
      const std::string backup = toJson(profiles);
      EXPECT_EQ(backup, c.expected);
      EXPECT_EQ(m.Steps(), queries);
      // What the strict kill switch writes, it reads back unchanged.
      auto back = profilesFromJson(backup);
      ASSERT_TRUE(back) << errortypes::ErrorText(*back.error());
      EXPECT_EQ(toJson(*back), backup);
      break;
    }
  }
}

const std::string kNotRecognised =
    "Get-NetConnectionProfile : The term 'Get-NetConnectionProfile' is not recognized as the "
    "name of a cmdlet, function, script file, or operable program. Check the spelling of the "
    "name, or if a path was included, verify that the path is correct and try again.\r\n"
    "At line:1 char:1\r\n+ Get-NetConnectionProfile\r\n+ ~~~~~~~~~~~~~~~~~~~~~~~~\r\n"
    "    + CategoryInfo          : ObjectNotFound: (Get-NetConnectionProfile:String) [], "
    "CommandNotFoundException\r\n"
    "    + FullyQualifiedErrorId : CommandNotFoundException\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordedOutput,
    ::testing::Values(
        RecordedCase{{"WmiEmptyOutput"}, Query::Wmi, "", 0, {}, ""},
        // An error record is all lines before any row, colons and all.
        RecordedCase{{"WmiErrorRecordBeforeAnyRow"},
                     Query::Wmi,
                     "Get-WmiObject : Access denied \r\nAt line:3 char:1\r\n"
                     "+ Get-WmiObject -class x -Property $property\r\n"
                     "    + CategoryInfo          : InvalidOperation: (:) [Get-WmiObject], "
                     "ManagementException\r\n",
                     1,
                     {},
                     ""},
        RecordedCase{
            {"WmiTwoRowsWithSystemProperties"},
            Query::Wmi,
            "WARNING: column \"Speed\" does not fit into the display\r\n\r\n\r\n"
            "__GENUS          : 2\r\n__CLASS          : Win32_NetworkAdapter\r\n"
            "__SUPERCLASS     : \r\n__DERIVATION     : {}\r\n"
            "__PATH           : \\\\PC\\root\\cimv2:Win32_NetworkAdapter.DeviceID=\"7\"\r\n"
            "InterfaceIndex   : 7\r\nName             : TAP-Windows Adapter V9\r\n"
            "PSComputerName   : PC\r\n\r\n"
            "__GENUS          : 2\r\n__CLASS          : Win32_NetworkAdapter\r\n"
            "NetConnectionID  : VPN: home\r\n\r\n\r\n\r\n",
            0,
            {},
            "#0 InterfaceIndex=7| Name=TAP-Windows Adapter V9| PSComputerName=PC| "
            "__CLASS=Win32_NetworkAdapter| __DERIVATION={}| "
            "__PATH=\\\\PC\\root\\cimv2:Win32_NetworkAdapter.DeviceID=\"7\"| "
            "__SUPERCLASS=|\n"
            "#1 NetConnectionID=VPN: home| __CLASS=Win32_NetworkAdapter|\n"},
        // A wrapped value's continuation has no colon; a repeated name keeps the later value;
        // any line holding the system property's name opens a row.
        RecordedCase{{"WmiWrappedRepeatedAndEmbeddedGenus"},
                     Query::Wmi,
                     "__GENUS : 2\r\nName : Intel(R) Ethernet Connection (7) I219-V with a\r\n"
                     "          very long name\r\nName : second\r\n"
                     "SystemProperties : {__GENUS, __CLASS}\r\nName : third",
                     0,
                     {},
                     "#0 Name=second|\n#1 Name=third|\n"},
        RecordedCase{{"ConnectionsEmptyOutput"}, Query::Connections, "", 0, {}, ""},
        RecordedCase{{"ConnectionsCmdletMissing"}, Query::Connections, kNotRecognised, 1, {}, ""},
        RecordedCase{
            {"ConnectionsTwoNetworks"},
            Query::Connections,
            "\r\n\r\nName             : Network 2\r\nInterfaceAlias   : Ethernet\r\n"
            "InterfaceIndex   : 12\r\nNetworkCategory  : Public\r\n"
            "IPv4Connectivity : Internet\r\nIPv6Connectivity : NoTraffic\r\n\r\n"
            "Name             : \xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C: 5 GHz\r\n"
            "InterfaceAlias   : Wi-Fi\r\nInterfaceIndex   : 4\r\n"
            "NetworkCategory  : Private\r\nIPv4Connectivity : Internet\r\n\r\n\r\n",
            0,
            {},
            "{InterfaceIndex:12 InterfaceAlias:Ethernet NetworkCategory:Public Name:Network 2 "
            "IsVPN:false}\n"
            "{InterfaceIndex:4 InterfaceAlias:Wi-Fi NetworkCategory:Private "
            "Name:\xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C: 5 GHz IsVPN:false}\n"},
        // Fields before the first name belong to the first record.
        RecordedCase{
            {"ConnectionsFieldsBeforeTheFirstName"},
            Query::Connections,
            "InterfaceAlias : early\r\nName : A\r\nInterfaceIndex : 5\r\n",
            0,
            {},
            "{InterfaceIndex:5 InterfaceAlias:early NetworkCategory: Name:A IsVPN:false}\n"},
        RecordedCase{{"StoredEmptyListing"}, Query::Stored, "", 0, {}, "[]"},
        // Only braced lines are GUIDs; a GUID whose query prints nothing, only the path lines,
        // or the error of a key that went away gives no profile.
        RecordedCase{{"StoredGuidsWithNoProperties"},
                     Query::Stored,
                     "\r\n" + kGuidA + "\r\nProfiles\r\n  " + kGuidB + "  \r\n{unclosed\r\n" +
                         kGuidC + "\r\n\r\n",
                     0,
                     {{kGuidA, ""},
                      {kGuidB, "\r\n" + pathLines(kGuidB) + "\r\n"},
                      {kGuidC,
                       "Get-ItemProperty : Cannot find path 'HKEY_LOCAL_MACHINE\\SOFTWARE\\"
                       "Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles\\" +
                           kGuidC +
                           "' because it does not exist.\r\nAt line:1 char:1\r\n"
                           "    + CategoryInfo          : ObjectNotFound: (HKEY_LOCAL_MACHINE"
                           "\\...:String) [Get-ItemProperty], ItemNotFoundException\r\n"}},
                     "[]"},
        RecordedCase{{"StoredTwoProfiles"},
                     Query::Stored,
                     kGuidA + "\r\n" + kGuidB + "\r\n",
                     0,
                     {{kGuidA,
                       "\r\nProfileName  : Network 2\r\nDescription  : Office: \"5\\th\" floor"
                       "\r\nCategory     : 0\r\n" +
                           pathLines(kGuidA) + "\r\n\r\n"},
                      {kGuidB,
                       "\r\nProfileName  : \xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C\r\n"
                       "Category     :  2 \r\n" +
                           pathLines(kGuidB)}},
                     "[{\"GUID\":\"" + kGuidA +
                         "\",\"Category\":0,\"Description\":\"Office: \\\"5\\\\th\\\" floor\","
                         "\"ProfileName\":\"Network 2\"},{\"GUID\":\"" +
                         kGuidB +
                         "\",\"Category\":2,\"Description\":\"\",\"ProfileName\":"
                         "\"\xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C\"}]"}),
    CaseName);

// A console that is not UTF-8 (a Russian Windows prints its OEM code page 866 into the pipe)
// gives a profile name that is not UTF-8. The backup must still carry every GUID and category,
// so that undoing the strict kill switch puts the Public category back.
TEST(RecordedOutputBackup, NameInTheConsoleCodePageStillRestoresTheCategory) {
  Machine m;
  // "Сеть 2" in code page 866.
  const std::string name = "\x91\xA5\xE2\xEC 2";
  answer(m, kProfileListing, kGuidA + "\r\n" + kGuidB + "\r\n");
  answer(m, ProfileProperties(kGuidA), "ProfileName : " + name + "\r\nCategory : 0\r\n");
  answer(m, ProfileProperties(kGuidB), "ProfileName : Office\r\nCategory : 1\r\n");
  Manager manager{m.Paths()};
  ASSERT_TRUE(manager.EnableReal({}, false));
  auto steps = m.Steps();
  EXPECT_NE(std::ranges::find(steps, "PS:" + SetProfileCategory(kGuidA, 1)), steps.end());
  auto saved = profilesFromJson(vpnombrix::testing::ReadFile(m.NetworkBackup()));
  ASSERT_TRUE(saved) << errortypes::ErrorText(*saved.error());
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0].GUID, kGuidA);
  EXPECT_EQ((*saved)[0].Category, 0);
  EXPECT_EQ((*saved)[1].GUID, kGuidB);
  EXPECT_EQ((*saved)[1].Category, 1);

  const std::size_t before = m.Steps().size();
  ASSERT_TRUE(manager.DisableReal());
  steps = m.Steps();
  EXPECT_EQ(std::vector<std::string>(steps.begin() + static_cast<long>(before), steps.end()),
            (std::vector<std::string>{"netsh advfirewall reset", "PS:" + SetProfileCategory(kGuidA, 0)}));
}

}  // namespace
}  // namespace vpnombrix::killswitch
