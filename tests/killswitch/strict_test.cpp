// The strict kill switch: network categories through PowerShell, the network-profile backup in
// the machine folder, the firewall steps, and their undoing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>

#include "killswitch/manager.hpp"
#include "machine.hpp"

namespace vpnombrix::killswitch {
namespace {

namespace fs = std::filesystem;
using testing::kProfileListing;
using testing::Machine;
using testing::ProfileProperties;
using testing::SetProfileCategory;
using vpnombrix::testing::LogCapture;
using vpnombrix::testing::ReadFile;
using vpnombrix::testing::WriteFile;

// The query text serves twice, as the key for a scripted answer and behind "PS:" in the expected
// steps. It must therefore match the manager's command exactly, CRLFs included.
const std::string kWmi =
    "$FormatEnumerationLimit=-1\r\n"
    "$property = \"NetConnectionID\", \"Name\", \"InterfaceIndex\", \"NetConnectionStatus\"\r\n"
    "Get-WmiObject -class win32_networkadapter -Property $property";
const std::string kHome = "{11111111-AAAA-4444-8888-000000000001}";
const std::string kVpn = "{11111111-AAAA-4444-8888-000000000002}";
const std::string kOffice = "{11111111-AAAA-4444-8888-000000000003}";
// A network name whose quotes would end a single-quoted PowerShell string early, leaving the
// middle to run as a command. It only stays data if each quote is doubled.
const std::string kHostile = "'; Remove-Item C:\\ -Recurse; '";

// Builds the expected command that sets category 1 (private) on each connected network matching
// the condition. The condition goes in as given, so the caller supplies its outer parentheses,
// even when it is just "()". The backticks keep PowerShell from expanding $_ inside the
// double-quoted command before the loop runs.
std::string networkCategories(const std::string& condition) {
  return "-Command \"([Activator]::CreateInstance([Type]::GetTypeFromCLSID([Guid]'{DCB00C01-"
         "570F-4A9B-8D69-199FDBA5723B}'))).GetNetworkConnections() | % `{ If " +
         condition + " { `$`_.GetNetwork().SetCategory(1) } `}\"";
}
std::string profile(int index, const std::string& name) {
  return fmt::format("Set-NetConnectionProfile -InterfaceIndex {} -NetworkCategory {}", index,
                     name);
}

// The order matters: FirewallStepFailuresStopOnlyFromTheRuleSwitchOn picks steps by index, and
// other tests compare the whole run. The domain and private profiles block both directions while
// the public one lets traffic out. This fits the categories set earlier, where the VPN's network
// becomes Public and the others Private.
std::vector<std::string> strictSteps() {
  return {"netsh int ip reset",
          "netsh winsock reset",
          "netsh advfirewall reset",
          "netsh advfirewall firewall set rule all new enable=no",
          Machine::ServiceRule(),
          Machine::OpenVPNRule("in"),
          Machine::OpenVPNRule("out"),
          "netsh advfirewall set domainprofile firewallpolicy blockinbound,blockoutbound",
          "netsh advfirewall set privateprofile firewallpolicy blockinbound,blockoutbound",
          "netsh advfirewall set publicprofile firewallpolicy blockinbound,allowoutbound"};
}

class StrictKillswitch : public ::testing::Test {
 protected:
  // Three networks: a home network with a quote in its name, a hostile name, and the VPN's
  // network on the TAP adapter; the registry stores the home, VPN and office networks.
  void scriptMachine() {
    // Interface 7 is the TAP adapter here, and that index is what ties the profile "VPN net" below
    // to the VPN.
    m_.Answer({kWmi},
              "__GENUS : 2\r\nInterfaceIndex : 7\r\nName : TAP-Windows Adapter V9\r\n"
              "__GENUS : 2\r\nInterfaceIndex : 3\r\nName : Intel Ethernet\r\n"
              "__GENUS : 2\r\nInterfaceIndex : 4\r\nName : Wi-Fi adapter\r\n");
    // Only the first record is followed by a blank line, so the parser has to separate the second
    // and third without one.
    m_.Answer({"Get-NetConnectionProfile"},
              "Name : it's home\r\nInterfaceIndex : 3\r\n\r\n"
              "Name : " +
                  kHostile +
                  "\r\nInterfaceIndex : 4\r\n"
                  "Name : VPN net\r\nInterfaceIndex : 7\r\n");
    m_.Answer({kProfileListing}, kHome + "\r\n" + kVpn + "\r\n" + kOffice);
    // Home has no Description, which the backup must store as an empty string.
    m_.Answer({ProfileProperties(kHome)}, "ProfileName : it's home\r\nCategory : 0\r\n");
    m_.Answer({ProfileProperties(kVpn)}, "ProfileName : VPN net\r\nCategory : 0\r\n");
    // Office is already in category 1, so enabling must back it up but not switch it.
    m_.Answer({ProfileProperties(kOffice)}, "ProfileName : Office\r\nDescription : x\r\nCategory : 1");
  }
  // Lets one EXPECT_EQ cover both outcomes, and reads the error only when there is one.
  static std::string errorText(const errortypes::Result<void>& r) {
    return r ? "<success>" : errortypes::ErrorText(*r.error());
  }

  // Must stay declared before manager_, whose initializer calls m_.Paths(); members are built in
  // declaration order.
  Machine m_;
  Manager manager_{m_.Paths()};
};

TEST_F(StrictKillswitch, EnableRealRunsTheWholeSequence) {
  scriptMachine();
  ASSERT_TRUE(manager_.EnableReal({"10.1.1.1"}, false));
  // The firewall rules are exported before anything changes. Interfaces 3 and 4 become Private and
  // 7 Public. Of the three stored profiles only home is switched to 1: the VPN's is left alone and
  // office already has that value. The condition names the two non-VPN networks with quotes
  // doubled, so it's home becomes 'it''s home', and the other name, which begins with a quote,
  // opens with three.
  std::vector<std::string> expected = {
      m_.Export(),
      "PS:" + kWmi,
      "PS:Get-NetConnectionProfile",
      "PS:" + profile(3, "Private"),
      "PS:" + profile(4, "Private"),
      "PS:" + profile(7, "Public"),
      "PS:" + kProfileListing,
      "PS:" + ProfileProperties(kHome),
      "PS:" + ProfileProperties(kVpn),
      "PS:" + ProfileProperties(kOffice),
      "PS:" + SetProfileCategory(kHome, 1),
      "PS:" + networkCategories("((`$`_.GetNetwork().GetName() -like 'it''s home') OR "
                                "(`$`_.GetNetwork().GetName() -like '''; Remove-Item C:\\ "
                                "-Recurse; '''))")};
  for (const auto& step : strictSteps()) expected.push_back(step);
  EXPECT_EQ(m_.Steps(), expected);
  // The backup holds every stored profile, including those not switched, with the category it had
  // before the run: home shows 0 although it was just set to 1. DisableReal depends on these old
  // values.
  EXPECT_EQ(ReadFile(m_.NetworkBackup()),
            "[{\"GUID\":\"" + kHome +
                "\",\"Category\":0,\"Description\":\"\",\"ProfileName\":\"it's home\"},"
                "{\"GUID\":\"" +
                kVpn +
                "\",\"Category\":0,\"Description\":\"\",\"ProfileName\":\"VPN net\"},"
                "{\"GUID\":\"" +
                kOffice + "\",\"Category\":1,\"Description\":\"x\",\"ProfileName\":\"Office\"}]");
#ifdef _WIN32
  std::cout << "[   NOTE   ] the backup's mode bits are not checked on Windows: its access is "
               "its ACL, which std::filesystem does not show\n";
#else
  // DisableReal later builds PowerShell commands from this file, so neither the group nor others
  // may write to it.
  const auto perms = fs::status(m_.NetworkBackup()).permissions();
  EXPECT_EQ(perms & (fs::perms::others_write | fs::perms::group_write), fs::perms::none);
#endif
  auto vpn = m_.log_.With("VPN profile found in registry");
  ASSERT_EQ(vpn.size(), 1u);
  EXPECT_EQ(LogCapture::FieldText(vpn[0], "profile_name"), "VPN net");
  // Calling EnableReal directly does not mark the manager as started.
  EXPECT_FALSE(manager_.IsStarted());
}

// With no stored profiles the run ends right after the listing and still reports success. The
// rules are exported, but no category command or firewall step follows and no network backup is
// written.
TEST_F(StrictKillswitch, NoStoredProfilesLeavesTheFirewallAsBackedUp) {
  m_.Answer({kWmi}, "");
  ASSERT_TRUE(manager_.EnableReal({}, false));
  EXPECT_EQ(m_.Steps(),
            (std::vector<std::string>{m_.Export(), "PS:" + kWmi, "PS:Get-NetConnectionProfile",
                                      "PS:" + kProfileListing}));
  EXPECT_EQ(m_.log_.With("empty network connection profiles list").size(), 1u);
  EXPECT_FALSE(fs::exists(m_.NetworkBackup()));
}

// With the VPN's network left out, no names remain for the condition and it becomes "()". The
// scripted PowerShell failure for it is logged with its output, and all ten firewall steps must
// still follow.
TEST_F(StrictKillswitch, OnlyTheVpnNetworkGivesAnEmptyConditionAndTheStepsStillRun) {
  m_.Answer({kWmi}, "__GENUS : 2\r\nInterfaceIndex : 7\r\nName : TAP-Windows Adapter V9\r\n");
  m_.Answer({"Get-NetConnectionProfile"}, "Name : VPN net\r\nInterfaceIndex : 7\r\n");
  m_.Answer({kProfileListing}, kVpn);
  m_.Answer({ProfileProperties(kVpn)}, "ProfileName : VPN net\r\nCategory : 0\r\n");
  m_.Answer({networkCategories("()")}, "ParserError", 1);
  ASSERT_TRUE(manager_.EnableReal({}, false));
  auto steps = m_.Steps();
  ASSERT_GE(steps.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(steps.end() - 11, steps.end() - 10),
            std::vector<std::string>{"PS:" + networkCategories("()")});
  EXPECT_EQ(std::vector<std::string>(steps.end() - 10, steps.end()), strictSteps());
  EXPECT_EQ(m_.log_.With("PowerShell command error").size(), 1u);
  EXPECT_EQ(m_.log_.With("Output:\nParserError").size(), 1u);
}

// A failure in the three resets (indexes 0 to 2) is logged and the run goes on. From index 3,
// which switches the existing rules off, a failure is logged, returned to the caller and ends the
// run.
TEST_F(StrictKillswitch, FirewallStepFailuresStopOnlyFromTheRuleSwitchOn) {
  struct Case {
    std::size_t failing;
    std::string message;
    bool stops;
  };
  const std::vector<Case> cases = {{0, "Killswitch: ip rules", false},
                                   {1, "Killswitch: winsock rules", false},
                                   {2, "Killswitch: advfw rules", false},
                                   {3, "Killswitch: disabling firewall rules", true},
                                   {4, "Killswitch: service enable in", true},
                                   {5, "Killswitch: openvpn enable in", true},
                                   {6, "Killswitch: openvpn enable out", true},
                                   {7, "Killswitch: blocking domain profile", true},
                                   {8, "Killswitch: blocking private profile", true},
                                   {9, "", true}};
  const auto steps = strictSteps();
  for (const auto& c : cases) {
    // Each case gets its own machine and manager, so steps and log entries from one case cannot
    // count in the next.
    Machine m;
    // One stored profile is enough to get past the early end that an empty listing causes.
    m.Answer({kProfileListing}, kOffice);
    m.Answer({ProfileProperties(kOffice)}, "Category : 1");
    m.FailStep(steps[c.failing], 3);
    Manager manager{m.Paths()};
    auto result = manager.EnableReal({}, false);
    EXPECT_EQ(errorText(result), c.stops ? "exit status 3" : "<success>") << c.message;
    auto ran = m.Steps();
    // A failing step still counts as run: failure at index 3 leaves 4 steps, while failure at
    // index 1 leaves all 10.
    const std::size_t runCount = c.stops ? c.failing + 1 : steps.size();
    // Only the tail is compared, because the export and the PowerShell commands come before the
    // firewall steps.
    EXPECT_EQ(std::vector<std::string>(ran.end() - static_cast<long>(runCount), ran.end()),
              std::vector<std::string>(steps.begin(), steps.begin() + static_cast<long>(runCount)))
        << c.message;
    auto entries = m.log_.With(c.message);
    ASSERT_EQ(entries.size(), 1u) << c.message;
    EXPECT_EQ(entries[0].level, logger::Level::Error);
    EXPECT_EQ(LogCapture::FieldText(entries[0], "error"), "exit status 3");
  }
}

// The reset and the import come first, then the categories. Only entries with category 0 give a
// command: home and VPN are set back, while office, stored as 1, is not touched. The malformed
// entry is logged and skipped without stopping the VPN entry after it. Both backup files are gone
// afterwards.
TEST_F(StrictKillswitch, DisableRealRestoresPublicCategoriesFromTheBackup) {
  WriteFile(m_.Backup(), "exported rules");
  // Keys in any case; a malformed GUID never reaches a command.
  WriteFile(m_.NetworkBackup(),
            "[{\"guid\":\"" + kHome +
                "\",\"CATEGORY\":0,\"profilename\":\"it's home\"},"
                "{\"GUID\":\"" +
                kOffice +
                "\",\"Category\":1},"
                "{\"GUID\":\"{x'; Remove-Item C:\\\\ -Recurse; '}\",\"Category\":0},"
                "{\"GUID\":\"" +
                kVpn + "\",\"Category\":0}]");
  ASSERT_TRUE(manager_.DisableReal());
  EXPECT_EQ(m_.Steps(), (std::vector<std::string>{"netsh advfirewall reset", m_.Import(),
                                                  "PS:" + SetProfileCategory(kHome, 0),
                                                  "PS:" + SetProfileCategory(kVpn, 0)}));
  auto malformed = m_.log_.With("Killswitch: malformed network profile GUID");
  ASSERT_EQ(malformed.size(), 1u);
  // The JSON text holds an escaped backslash, so the logged GUID shows a single one.
  EXPECT_EQ(LogCapture::FieldText(malformed[0], "guid"), "{x'; Remove-Item C:\\ -Recurse; '}");
  EXPECT_FALSE(fs::exists(m_.NetworkBackup()));
  EXPECT_FALSE(fs::exists(m_.Backup()));
}

// Missing backups are not errors for the caller: the firewall is still reset and each absence is
// logged.
TEST_F(StrictKillswitch, DisableRealWithoutBackupsOnlyLogs) {
  ASSERT_TRUE(manager_.DisableReal());
  EXPECT_EQ(m_.Steps(), std::vector<std::string>{"netsh advfirewall reset"});
  for (const char* message : {"Killswith: firewall rules file not found",
                              "Killswitch: network connection profiles list error",
                              "Killswitch: network connection profiles decoding list error"}) {
    EXPECT_EQ(m_.log_.With(message).size(), 1u) << message;
  }
  // Unreadable JSON is treated like a missing list, except that the file is also removed, so it
  // cannot fail again on a later call.
  WriteFile(m_.NetworkBackup(), "{not json");
  ASSERT_TRUE(manager_.DisableReal());
  // The log keeps the entry from the first call, hence two.
  EXPECT_EQ(m_.log_.With("Killswitch: network connection profiles decoding list error").size(), 2u);
  EXPECT_FALSE(fs::exists(m_.NetworkBackup()));
}

// A failed reset ends the undoing at once. The backup has to survive, because a later attempt
// needs it to restore the categories.
TEST_F(StrictKillswitch, DisableRealStopsWhenTheResetFails) {
  WriteFile(m_.NetworkBackup(), "[]");
  m_.FailStep("netsh advfirewall reset", 2);
  EXPECT_EQ(errorText(manager_.DisableReal()), "exit status 2");
  EXPECT_EQ(m_.Steps(), std::vector<std::string>{"netsh advfirewall reset"});
  EXPECT_TRUE(fs::exists(m_.NetworkBackup()));
}

}  // namespace
}  // namespace vpnombrix::killswitch
