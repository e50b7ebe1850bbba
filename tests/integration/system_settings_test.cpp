// The system settings routes of the built service in development mode: "/ipv6/enable",
// "/ipv6/disable", "/tap/check", "/timezone/get", "/timezone/set" and "/net-status", driven over
// loopback with the access key. Fake "cmd.exe" and "driverquery.exe" sit in System32 of a
// temporary windir and a fake "WMIC.exe" in its wbem folder (the service finds them through
// the "windir" it inherits), a fake "systemsetup" first on the inherited PATH; each tool records
// its calls. "/net-status" tries the development settings' six loopback addresses, where
// the test puts listeners that refuse, stay silent, accept and hold, or never finish a
// handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_client.hpp"
#include "service_process.hpp"
#include "support/named_case.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Call = std::vector<std::string>;

// What the client's text becomes in a query value: everything but unreserved characters
// percent-encoded.
std::string queryValue(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, and
  // because a negative char shifted right by 4 would index in front of kHex.
  for (unsigned char c : text) {
    // The slash passes through as well, so "Europe/Moscow" stays readable in the target. A blank
    // is not on the list and becomes "%20", never a plus sign.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits give the first digit and the low four the second: ';' is 0x3B, so c >>
      // 4 is 3 and c & 0xF is 11, which appends "3B" after the percent sign.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The service with the fake tools in place, started by start().
class SystemSettingsTest : public ::testing::Test {
 protected:
  // Only puts the tools in place and does not launch the service, so a test can still script the
  // tools' answers before it calls start(). The folders under windir_ have to match the ones in
  // which the service looks for each tool.
  SystemSettingsTest() {
    tools_.Install("cmd.exe", windir_.Path() / "System32");
    tools_.Install("driverquery.exe", windir_.Path() / "System32");
    tools_.Install("WMIC.exe", windir_.Path() / "System32" / "wbem");
    tools_.Install("systemsetup");
  }

  // Launches the service with "windir" pointing at the test's own folder, waits until it listens
  // and only then reads the key that get() sends. It returns void because gtest's ASSERT macros
  // require that. A failed ASSERT leaves start() alone, so the calling test carries on after it.
  void start() {
    service_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"-dev"},
        std::vector<std::pair<std::string, std::string>>{{"windir", windir_.Path().string()}});
    ASSERT_TRUE(service_->WaitListening()) << service_->Stderr();
    key_ = service_->Key();
    ASSERT_EQ(key_.size(), 64u);
  }

  // Status and body of one GET with the key.
  std::pair<int, std::string> get(const std::string& target) const {
    auto reply = Fetch(kServicePort, "GET", target, Bearer(key_));
    // Status 0 is no HTTP status, so a missing answer fails a test's comparison with its expected
    // pair and shows up as this text instead of ending the test here.
    if (!reply) return {0, "<no answer>"};
    // A non-fatal check, since a function that returns a value cannot use ASSERT. Success and
    // error answers alike must carry this content type.
    EXPECT_EQ(reply->Header("content-type"), "application/json; charset=utf-8") << target;
    return {reply->status, reply->body};
  }

  // The calls of the four system tools from the index first on: the tool's name, then its
  // arguments.
  std::vector<Call> toolCalls(std::size_t first = 0) const {
    // Each call becomes one flat list, for example {"systemsetup", "-gettimezone"}. Comparing the
    // whole result with a case's list therefore checks the order of the calls, their number and
    // where one argument ends and the next begins. An index at or past the end gives an empty
    // list.
    std::vector<Call> out;
    const auto calls = tools_.Calls();
    for (std::size_t i = first; i < calls.size(); ++i) {
      out.push_back({calls[i].name});
      out.back().insert(out.back().end(), calls[i].args.begin(), calls[i].args.end());
    }
    return out;
  }

  fs::path cmd() const { return windir_.Path() / "System32" / "cmd.exe"; }

  // Members are destroyed in reverse order, so service_ goes before the fake tools and the windir
  // it was started with. Keep service_ declared after both.
  TempDir windir_;
  FakeTools tools_;
  std::unique_ptr<ServiceProcess> service_;
  std::string key_;
};

// ---------------------------------------------------------------------------------------------
// The tools' routes: one request with scripted tools, its exact answer, the exact argument lists
// the tools were given, and the log lines it leaves.

struct ToolCase : NamedCase<ToolCase> {
  // Rules for the fake tools, by tool name (see fake_tool.cpp).
  std::vector<std::pair<std::string, nlohmann::json>> script;
  // Path and query exactly as sent. Nothing encodes it later, so a case with special characters
  // builds it with setTarget() or writes it already encoded.
  std::string target;
  int status;
  // Compared byte for byte, so the order of the JSON keys and the absence of blanks count too.
  std::string body;
  // The calls expected after the request, in order. An empty list means that no tool may run at
  // all.
  std::vector<Call> calls;
  // Texts the log holds after the request, and texts it must not hold. "{cmd}" stands for the
  // interpreter's path under the test's windir.
  std::vector<std::string> logged;
  // The default lets a case leave out this last field when it has nothing to forbid.
  std::vector<std::string> notLogged = {};
};

// WithParamInterface adds GetParam() to a fixture that is not itself parameterised, so the plain
// TEST_F tests can use the same SystemSettingsTest.
class SystemToolRoutes : public SystemSettingsTest,
                         public ::testing::WithParamInterface<ToolCase> {};

TEST_P(SystemToolRoutes, AnswerAndArgumentLists) {
  const ToolCase& c = GetParam();
  // The rules are set before start(), so a tool run at any moment of the service's life already
  // meets them.
  for (const auto& [tool, rule] : c.script) tools_.Script(tool, rule);
  start();
  // Taken after the start and before the request, so toolCalls(before) returns just the calls that
  // the request caused.
  const std::size_t before = tools_.Calls().size();
  EXPECT_EQ(get(c.target), std::make_pair(c.status, c.body));
  // Read as soon as the answer is in, which means that a tool must have run and recorded its call
  // before the service replies.
  EXPECT_EQ(toolCalls(before), c.calls);
  // Nothing else ran one of these tools, before the request or after it.
  EXPECT_EQ(before, 0u) << tools_.CallLines().front();
  EXPECT_EQ(tools_.Calls().size(), c.calls.size());

  // The cases are written without a fixture, so they cannot know the temporary windir. The
  // placeholder is filled in here, once cmd() has a real path.
  auto expand = [&](std::string text) {
    // Every pass searches again from the start of the text, and the 5 below is the length of
    // "{cmd}". The loop ends because the inserted path does not contain the placeholder itself.
    for (std::size_t at; (at = text.find("{cmd}")) != std::string::npos;)
      text.replace(at, 5, cmd().string());
    return text;
  };
  for (const auto& text : c.logged) {
    EXPECT_TRUE(service_->WaitLog(expand(text))) << text << "\n" << service_->Log();
  }
  // The snapshot is taken after the expected lines have been waited for. The checks for forbidden
  // text thus look at a log that already holds what the request was expected to write.
  const std::string log = service_->Log();
  for (const auto& text : c.notLogged) {
    EXPECT_EQ(log.find(expand(text)), std::string::npos) << text << "\n" << log;
  }
  EXPECT_EQ(log.find("Panic"), std::string::npos) << log;
}

const std::string kOk = R"({"status":"ok"})";
// The doubled backslashes are C++ escapes, so the tool receives single ones. The text must match
// the service's command exactly, because it is compared both as an argument and as part of a log
// line.
const std::string kIPv6Off =
    "reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters /v DisabledComponents "
    "/t REG_DWORD /d 0x000000FF /f";
const std::string kIPv6On =
    "reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters /v DisabledComponents "
    "/t REG_DWORD /d 0 /f";
// The entire reg command is one argument after "/c", which makes a list of three elements, not one
// element per word. Both lists copy the strings above while the file's globals are initialised in
// order, so they have to stay below them.
const Call kSwitchOff = {"cmd.exe", "/c", kIPv6Off};
const Call kSwitchOn = {"cmd.exe", "/c", kIPv6On};

// Only the exact value "1" for force runs the command; "true" and "01" do not, yet those requests
// still answer 200 with "ok". The two routes log differently without force: disable writes its
// "IPv6: disabled" line anyway, while enable must not write "IPv6: enabled". In the failing cases
// the exit code appears in the answer, 5 giving "exit status 5". What the tool wrote to stdout
// goes to the log, and its stderr text "noise" must not appear there. Both routes share the
// wording "IPv6 enable error".
INSTANTIATE_TEST_SUITE_P(
    IPv6, SystemToolRoutes,
    ::testing::Values(
        ToolCase{{"EnableWithoutForceRunsNothing"},
                 {},
                 "/ipv6/enable",
                 200,
                 kOk,
                 {},
                 {"] > Handler: /ipv6/enable\n"},
                 {"IPv6: enabled", "reg add"}},
        ToolCase{{"EnableWithForceTrueRunsNothing"},
                 {},
                 "/ipv6/enable?force=true",
                 200,
                 kOk,
                 {},
                 {"] > Handler: /ipv6/enable\n"},
                 {"IPv6: enabled", "reg add"}},
        ToolCase{{"EnableWithForceZeroOneRunsNothing"},
                 {},
                 "/ipv6/enable?force=01",
                 200,
                 kOk,
                 {},
                 {"] > Handler: /ipv6/enable\n"},
                 {"IPv6: enabled", "reg add"}},
        ToolCase{{"EnableWithForceOneSwitchesTheComponentsOff"},
                 {{"cmd.exe", {{"stdout", "The operation completed successfully.\r\n"}}}},
                 "/ipv6/enable?force=1",
                 200,
                 kOk,
                 {kSwitchOff},
                 {"[INFO] > [{cmd} /c " + kIPv6Off + "]\n", "[INFO] > IPv6: enabled\n"}},
        ToolCase{{"DisableWithoutForceRunsNothingYetSaysDisabled"},
                 {},
                 "/ipv6/disable",
                 200,
                 kOk,
                 {},
                 {"] > Handler: /ipv6/disable\n", "[INFO] > IPv6: disabled\n"},
                 {"reg add"}},
        ToolCase{{"DisableWithForceTrueRunsNothing"},
                 {},
                 "/ipv6/disable?force=true",
                 200,
                 kOk,
                 {},
                 {"] > Handler: /ipv6/disable\n", "[INFO] > IPv6: disabled\n"},
                 {"reg add"}},
        ToolCase{{"DisableWithForceOneSwitchesTheComponentsOn"},
                 {},
                 "/ipv6/disable?force=1",
                 200,
                 kOk,
                 {kSwitchOn},
                 {"[INFO] > [{cmd} /c " + kIPv6On + "]\n", "[INFO] > IPv6: disabled\n"}},
        // The answer carries the failure's text; the command's output goes only to the log.
        ToolCase{{"FailingEnableAnswers500WithTheFailure"},
                 {{"cmd.exe",
                   {{"stdout", "ERROR: Access is denied.\r\n"}, {"stderr", "noise"}, {"exit", 5}}}},
                 "/ipv6/enable?force=1",
                 500,
                 R"({"error":"exit status 5","status":"error"})",
                 {kSwitchOff},
                 {"[ERRO] > IPv6 enable error:\\nERROR: Access is denied.\\r\n\nexit status 5\n"},
                 {"IPv6: enabled", "noise"}},
        ToolCase{{"FailingDisableAnswers500AndLogsTheSameMessage"},
                 {{"cmd.exe", {{"stdout", "denied"}, {"exit", 1}}}},
                 "/ipv6/disable?force=1",
                 500,
                 R"({"error":"exit status 1","status":"error"})",
                 {kSwitchOn},
                 {"[ERRO] > IPv6 enable error:\\ndenied\nexit status 1\n"},
                 {"IPv6: disabled"}}),
    CaseName);

const std::string kAvailable = R"({"available":true})";
const std::string kUnavailable = R"({"available":false})";
// The driver list is asked for without arguments and comes first. The adapter query below follows
// only if that list succeeded and showed the TAP driver.
const Call kDriverquery = {"driverquery.exe"};
const Call kWmic = {"WMIC.exe", "nic", "get", "Name"};
const std::string kDrivers = "Module Name  Display Name\r\ntap0901      TAP-Windows Adapter V9\r\n";
const std::string kAdapters = "Name\r\nIntel(R) Ethernet\r\nTAP-Windows Adapter V9\r\n";

// "Unavailable" needs a successful tool run whose output lacks the driver or the adapter. If
// either tool fails, the answer is still 200 with "available":true, and only the log tells of the
// error, with "(2)" marking the second tool. The case without a driver scripts WMIC to report a
// matching adapter all the same, so its answer and its single call show that the adapters were
// never asked for.
INSTANTIATE_TEST_SUITE_P(
    Tap, SystemToolRoutes,
    ::testing::Values(ToolCase{{"DriverAndAdapterFound"},
                               {{"driverquery.exe", {{"stdout", kDrivers}}},
                                {"WMIC.exe", {{"stdout", kAdapters}}}},
                               "/tap/check",
                               200,
                               kAvailable,
                               {kDriverquery, kWmic},
                               {"] > Handler: /tap/check\n", "] > CheckTAPDriver Found\n"}},
                      ToolCase{{"DriverWithoutAdapterIsUnavailable"},
                               {{"driverquery.exe", {{"stdout", kDrivers}}},
                                {"WMIC.exe", {{"stdout", "Name\r\nIntel(R) Ethernet\r\n"}}}},
                               "/tap/check",
                               200,
                               kUnavailable,
                               {kDriverquery, kWmic},
                               {"] > Handler: /tap/check\n",
                                "] > wmic.exe | output=\"Name\\r\\nIntel(R) Ethernet\\r\\n\"\n"},
                               {"CheckTAPDriver"}},
                      ToolCase{{"NoDriverIsUnavailableWithoutAskingForAdapters"},
                               {{"driverquery.exe", {{"stdout", "ndis   NDIS System Driver\r\n"}}},
                                {"WMIC.exe", {{"stdout", kAdapters}}}},
                               "/tap/check",
                               200,
                               kUnavailable,
                               {kDriverquery},
                               {"] > Handler: /tap/check\n"},
                               {"CheckTAPDriver"}},
                      ToolCase{{"FailingDriverqueryCountsAsAvailable"},
                               {{"driverquery.exe", {{"stdout", "Access denied"}, {"exit", 1}}}},
                               "/tap/check",
                               200,
                               kAvailable,
                               {kDriverquery},
                               {"] > driverquery.exe | output=\"Access denied\"\n",
                                "[ERRO] > CheckTAPDriver Error\nexit status 1\n"},
                               {"CheckTAPDriver Found"}},
                      ToolCase{{"FailingWmicCountsAsAvailable"},
                               {{"driverquery.exe", {{"stdout", kDrivers}}},
                                {"WMIC.exe", {{"stdout", "Invalid query"}, {"exit", 44210}}}},
                               "/tap/check",
                               200,
                               kAvailable,
                               {kDriverquery, kWmic},
                               {"[ERRO] > CheckTAPDriver Error (2)\n"},
                               {"CheckTAPDriver Found"}}),
    CaseName);

// Reading and setting the zone answer in the same form, so the cases of both routes share this
// text.
const std::string kMoscow =
    R"({"status":"ok","unix_timezone":"Europe/Moscow","windows_timezone":"Russian Standard Time"})";
const Call kGetZone = {"systemsetup", "-gettimezone"};
// The zone is a single element of the argument list. The cases expect the IANA name here even when
// the request gave a Windows name.
Call setZone(const std::string& zone) {
  return {"systemsetup", "-settimezone", zone};
}
// For example, " \tEurope/Moscow \n" becomes "/timezone/set?tz=%20%09Europe/Moscow%20%0A", so the
// service itself has to decode and trim it. The cases for plus signs and for an empty or absent
// value write their target by hand instead.
std::string setTarget(const std::string& tz) {
  return "/timezone/set?tz=" + queryValue(tz);
}
// What "systemsetup -settimezone <zone>" prints when it succeeds.
std::pair<std::string, nlohmann::json> settingPrints(const std::string& zone) {
  // The output matters as much as the exit status, because the service takes the zone it answers
  // with from this line. The case in which the tool prints "Olympus" after a request for
  // Europe/London expects an error that names Olympus.
  return {"systemsetup",
          {{"args", {"-settimezone", zone}}, {"stdout", "Set TimeZone: " + zone + "\n"}}};
}
// dump() writes no blanks and nlohmann's default object sorts its keys, so "error" comes before
// "status" as in the answers written out by hand. It also escapes quotes and line breaks in the
// name, which the cases with odd characters rely on.
std::string notFound(const std::string& name) {
  return nlohmann::json{{"error", "Timezone not found: " + name}, {"status", "error"}}.dump();
}

// A request may give an IANA name or a Windows name. Blanks around it are trimmed, but the rest
// must match exactly, including case. A name that is not found ends the request with 500 before
// any tool runs. The log prefix tells where a bad name came from: "SET" for the one in the request
// and "GET" for one the tool printed, even on the set route. A failing tool adds its output and
// the zone to the answer when setting, but not when reading.
INSTANTIATE_TEST_SUITE_P(
    Timezone, SystemToolRoutes,
    ::testing::Values(
        ToolCase{{"GetLabelledName"},
                 {{"systemsetup", {{"stdout", "Time Zone: Europe/Moscow\n"}}}},
                 "/timezone/get",
                 200,
                 kMoscow,
                 {kGetZone},
                 {"] > Handler: /timezone/get\n"}},
        ToolCase{{"GetUnknownName"},
                 {{"systemsetup", {{"stdout", "Time Zone: Mars/Olympus_Mons\n"}}}},
                 "/timezone/get",
                 500,
                 notFound("Mars/Olympus_Mons"),
                 {kGetZone},
                 {"[ERRO] > GET Timezone not found: Mars/Olympus_Mons\n"}},
        ToolCase{{"GetFailingTool"},
                 {{"systemsetup", {{"stdout", "You need administrator access\n"}, {"exit", 2}}}},
                 "/timezone/get",
                 500,
                 R"({"error":"Timezone exec error: exit status 2","status":"error"})",
                 {kGetZone},
                 {"[ERRO] > GET Timezone Exec Error\nexit status 2\n"}},
        ToolCase{
            {"SetIanaName"},
            {settingPrints("Asia/Calcutta")},
            setTarget("Asia/Calcutta"),
            200,
            R"({"status":"ok","unix_timezone":"Asia/Calcutta","windows_timezone":"India Standard Time"})",
            {setZone("Asia/Calcutta")},
            {"] > Handler: /timezone/set\n"}},
        ToolCase{{"SetWindowsNameGivesTheToolItsIanaName"},
                 {settingPrints("Europe/Moscow")},
                 setTarget("Russian Standard Time"),
                 200,
                 kMoscow,
                 {setZone("Europe/Moscow")},
                 {"] > Handler: /timezone/set\n"}},
        ToolCase{{"SetWindowsNameWithPlusSignsForBlanks"},
                 {settingPrints("Europe/Moscow")},
                 "/timezone/set?tz=Russian+Standard+Time",
                 200,
                 kMoscow,
                 {setZone("Europe/Moscow")},
                 {"] > Handler: /timezone/set\n"}},
        ToolCase{{"SetTrimsTheValue"},
                 {settingPrints("Europe/Moscow")},
                 setTarget(" \tEurope/Moscow \n"),
                 200,
                 kMoscow,
                 {setZone("Europe/Moscow")},
                 {"] > Handler: /timezone/set\n"}},
        ToolCase{{"SetEmpty"},
                 {},
                 "/timezone/set?tz=",
                 500,
                 R"({"error":"Timezone not found: ","status":"error"})",
                 {},
                 {"[ERRO] > SET Timezone not found: \n"}},
        ToolCase{{"SetWithoutTz"},
                 {},
                 "/timezone/set",
                 500,
                 R"({"error":"Timezone not found: ","status":"error"})",
                 {},
                 {"[ERRO] > SET Timezone not found: \n"}},
        ToolCase{{"SetBlanksOnly"},
                 {},
                 setTarget("   "),
                 500,
                 R"({"error":"Timezone not found: ","status":"error"})",
                 {},
                 {"[ERRO] > SET Timezone not found: \n"}},
        ToolCase{{"SetUnknown"},
                 {},
                 setTarget("Mars/Olympus_Mons"),
                 500,
                 notFound("Mars/Olympus_Mons"),
                 {},
                 {"[ERRO] > SET Timezone not found: Mars/Olympus_Mons\n"}},
        ToolCase{{"SetWindowsNameInOtherCaseIsUnknown"},
                 {},
                 setTarget("russian standard time"),
                 500,
                 notFound("russian standard time"),
                 {},
                 {"[ERRO] > SET Timezone not found: russian standard time\n"}},
        // Shell metacharacters: a key or a Windows name with anything around it is no name, so
        // the text never reaches a command line.
        ToolCase{{"SetSemicolonCommand"},
                 {},
                 setTarget("Europe/Moscow; touch injected"),
                 500,
                 notFound("Europe/Moscow; touch injected"),
                 {},
                 {"[ERRO] > SET Timezone not found: Europe/Moscow; touch injected\n"}},
        ToolCase{{"SetCommandSubstitution"},
                 {},
                 setTarget("$(touch injected)"),
                 500,
                 notFound("$(touch injected)"),
                 {},
                 {"[ERRO] > SET Timezone not found: $(touch injected)\n"}},
        ToolCase{{"SetBackquotesPipesAndQuotes"},
                 {},
                 setTarget("Europe/Moscow`id`|cat&\"'>x<y"),
                 500,
                 notFound("Europe/Moscow`id`|cat&\"'>x<y"),
                 {},
                 {"[ERRO] > SET Timezone not found: Europe/Moscow`id`|cat&\"'>x<y\n"}},
        ToolCase{{"SetWindowsNameWithSecondLine"},
                 {},
                 setTarget("Russian Standard Time\nEurope/London"),
                 500,
                 notFound("Russian Standard Time\nEurope/London"),
                 {},
                 {"[ERRO] > SET Timezone not found: Russian Standard Time\\nEurope/London\n"}},
        ToolCase{{"SetFailingTool"},
                 {{"systemsetup",
                   {{"args", {"-settimezone", "Europe/Moscow"}},
                    {"stdout", "You need administrator access to run this tool.\n"},
                    {"exit", 3}}}},
                 setTarget("Russian Standard Time"),
                 500,
                 nlohmann::json{{"error", "Timezone exec error: exit status 3"},
                                {"output", "You need administrator access to run this tool.\n"},
                                {"status", "error"},
                                {"timezone", "Europe/Moscow"}}
                     .dump(),
                 {setZone("Europe/Moscow")},
                 {"[ERRO] > SET Timezone Exec Error\nexit status 3\n"}},
        ToolCase{{"SetToolReportingAnUnknownName"},
                 {{"systemsetup", {{"stdout", "Set TimeZone: Olympus\n"}}}},
                 setTarget("Europe/London"),
                 500,
                 notFound("Olympus"),
                 {setZone("Europe/London")},
                 {"[ERRO] > GET Timezone not found: Olympus\n"}}),
    CaseName);

// Shell metacharacters in "tz" leave no trace in the file system either.
TEST_F(SystemSettingsTest, MetacharactersInTheZoneRunNothing) {
  start();
  // The marker's path lies under the service's root, so the service object must exist before the
  // values below can be built.
  const fs::path marker = service_->Root() / "injected";
  // Each value tries another way of making a shell run touch: a separator, both forms of command
  // substitution, a conditional list and a pipe. Each one starts with a valid zone or consists of
  // the substitution alone.
  for (const std::string& tz :
       {"Europe/Moscow; touch " + marker.string(), "$(touch " + marker.string() + ")",
        "`touch " + marker.string() + "`", "Europe/Moscow && touch " + marker.string(),
        "Europe/Moscow | touch " + marker.string()}) {
    // The error must repeat the whole value unchanged, which shows that the text was looked up as
    // one name and not cut at the metacharacter.
    EXPECT_EQ(get(setTarget(tz)), std::make_pair(500, notFound(tz))) << tz;
  }
  // gtest evaluates the streamed message only when the check fails, so front() is not reached
  // while there are no calls.
  EXPECT_TRUE(tools_.Calls().empty()) << tools_.CallLines().front();
  // The fakes record only their own calls. The missing file also rules out a shell that was
  // started without going through one of them.
  EXPECT_FALSE(fs::exists(marker));
}

// ---------------------------------------------------------------------------------------------
// "/net-status" against listeners on the development settings' addresses

// The development settings' addresses in the order "/net-status" tries them: the third, fourth,
// second and first API addresses, the further provider address, then the resolver.
std::vector<unsigned short> probeOrder() {
  // The ports come from the settings file and not from constants here, so the peers follow a
  // change of address. The order of the list below is fixed by the test, and at() throws if an
  // entry is missing instead of shifting the positions.
  const auto deployment = nlohmann::json::parse(ReadFile(VPNOMBRIX_DEVELOPMENT_SETTINGS));
  const auto& api = deployment.at("api_addresses");
  std::vector<std::string> addresses = {api.at(2),
                                        api.at(3),
                                        api.at(1),
                                        api.at(0),
                                        deployment.at("provider_address"),
                                        deployment.at("resolver_address")};
  std::vector<unsigned short> ports;
  for (const auto& address : addresses) {
    const std::string host = "127.0.0.1:";
    if (address.rfind(host, 0) != 0) throw std::runtime_error("not on loopback: " + address);
    ports.push_back(static_cast<unsigned short>(std::stoi(address.substr(host.size()))));
  }
  return ports;
}

// Address and port go in as network byte order, which bind and connect expect.
sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// What listens on one of the addresses.
enum class Peer {
  Refuses,  // nothing: the connection is refused
  Silent,   // listening, never accepting: the kernel completes the handshake
  Holds,    // accepts every connection and holds it open without a byte
  Stalled,  // a full accept queue: the handshake never completes
};

// Plays one of the peers on a loopback port for as long as the object lives. It owns its
// descriptors and, for a holding peer, a thread that accepts connections. That thread works on the
// object through this, so the object must stay where it was built.
class PeerSocket {
 public:
  PeerSocket(Peer kind, unsigned short port) : kind_(kind) {
    if (kind == Peer::Refuses) return;
    // Non-blocking so that the accept loop in Connections() ends once the queue is empty instead
    // of waiting for another client.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The cases use the same six ports one after another. Without SO_REUSEADDR, connections of an
    // earlier case still in TIME_WAIT could make bind fail.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(port);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, kind == Peer::Stalled ? 0 : 16) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    if (kind == Peer::Stalled) {
      // The one connection that a backlog of 0 admits fills the queue.
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // This socket is blocking, so connect returns only when the handshake is done. The queue is
      // therefore already full when the constructor ends.
      if (filler_ < 0 ||
          ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot fill the accept queue");
      }
    }
    if (kind == Peer::Holds) {
      // The thread starts as the constructor's last step, after everything that can throw, because
      // destroying a std::thread that is still joinable ends the process.
      holder_ = std::thread([this] {
        while (!stop_) {
          pollfd p{fd_, POLLIN, 0};
          // The wait is limited to 20 ms so that the loop notices stop_ soon even if no client
          // ever connects. A timeout and an error both lead back to the check of stop_.
          if (::poll(&p, 1, 20) <= 0) continue;
          int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) {
            // Only the thread touches held_ until it has been joined, so the vector needs no lock.
            // The count is atomic because Connections() reads it while the thread is still
            // running.
            held_.push_back(fd);
            ++accepted_;
          }
        }
      });
    }
  }
  ~PeerSocket() {
    // The thread must have ended before anything is closed, since it polls fd_ and appends to
    // held_. If Connections() was called earlier it has joined the thread already, and joinable()
    // is then false.
    stop_ = true;
    if (holder_.joinable()) holder_.join();
    for (int fd : held_) ::close(fd);
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptors twice, and the thread would still point to the
  // original. Declaring these also leaves the class without a move, hence the unique_ptr in the
  // test.
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // The connections that reached this peer (none can reach a refusing or stalled one). A peer
  // that holds its connections is given a moment to take one, then stops accepting; a completed
  // handshake still waiting in the queue counts as well.
  int Connections() {
    // A holding peer that nobody reaches uses up the full 200 ms before it reports 0.
    if (kind_ == Peer::Holds) WaitUntil([&] { return accepted_ > 0; }, 200ms);
    stop_ = true;
    if (holder_.joinable()) holder_.join();
    // A stalled peer is left out because its queue holds the filler's own connection, which would
    // be counted as one from the service. A refusing peer has no socket to accept from.
    if (kind_ == Peer::Silent || kind_ == Peer::Holds) {
      // For a silent peer that was reached once, the first accept4 raises the count from 0 to 1
      // and the second fails on the empty queue, which ends the loop.
      for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ::close(fd);
        ++accepted_;
      }
    }
    return accepted_;
  }

 private:
  Peer kind_;
  int fd_ = -1;
  int filler_ = -1;
  // Started in the constructor's body, when the members declared below it, which the thread uses,
  // are already initialised.
  std::thread holder_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
};

struct NetCase : NamedCase<NetCase> {
  // The peer on each address, in the order the addresses are tried.
  std::array<Peer, 6> peers;
  // The word is expected both in the JSON answer and at the end of the log line.
  std::string status;
  // The position of the one peer that the service reached; none for offline.
  std::optional<std::size_t> reached;
};

class NetStatus : public SystemSettingsTest, public ::testing::WithParamInterface<NetCase> {};

TEST_P(NetStatus, OnlineAtTheFirstAddressThatCompletesAHandshake) {
  const NetCase& c = GetParam();
  const std::vector<unsigned short> ports = probeOrder();
  ASSERT_EQ(ports.size(), 6u);
  start();
  // The self-test's connections to the first two API addresses are over before the peers
  // listen.
  ASSERT_TRUE(service_->WaitLog("Test: firewall for IP: 127.0.0.1:14251 - ")) << service_->Log();

  std::vector<std::unique_ptr<PeerSocket>> peers;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // All six peers are in place before the request is sent, so the outcome depends on the order
    // in which the service tries them and not on when a listener appears.
    peers.push_back(std::make_unique<PeerSocket>(c.peers[i], ports[i]));
  }
  const auto sent = std::chrono::steady_clock::now();
  Connection connection(kServicePort);
  connection.Send("GET /net-status HTTP/1.1\r\nHost: x\r\n" + Bearer(key_) + "\r\n");
  // The read gets a generous limit because each stalled peer costs the service a full handshake
  // timeout, and one case has six of them.
  auto reply = connection.Read(30s);
  const auto took = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"status":")" + c.status + R"("})");

  for (std::size_t i = 0; i < peers.size(); ++i) {
    // An optional without a value equals no index, so an offline case expects 0 everywhere. With
    // {R, S, S, R, R, R} and reached 1, position 1 must report one connection and position 2 none,
    // which shows that the service stopped at the first success.
    EXPECT_EQ(peers[i]->Connections(), c.reached == i ? 1 : 0) << "127.0.0.1:" << ports[i];
  }
  EXPECT_TRUE(service_->WaitLog("] > Handler: /net-status: " + c.status + "\n")) << service_->Log();
  // The duration is printed and recorded but not checked, so a slow machine does not fail the test
  // as long as the answer comes within the read limit.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::cout << "[ MEASURED ] /net-status " << c.name << ": " << c.status << " after " << ms
            << " ms\n";
  RecordProperty("answer_ms", std::to_string(ms));
}

// One letter per kind lets the six peers of a case be read as a row, in the order in which the
// addresses are tried.
constexpr Peer R = Peer::Refuses;
constexpr Peer S = Peer::Silent;
constexpr Peer H = Peer::Holds;
constexpr Peer X = Peer::Stalled;

// Most cases place two listeners side by side, so the expected one wins only if it is tried first.
// In {R, R, S, S, R, R}, position 2 is the second API address and position 3 the first, and
// reached 2 shows that the second comes earlier. The case with S at every position would accept
// any address, so only the count of connections tells that the third API address was the one used.
INSTANTIATE_TEST_SUITE_P(
    Peers, NetStatus,
    ::testing::Values(
        NetCase{{"AllRefuse"}, {R, R, R, R, R, R}, "offline", std::nullopt},
        NetCase{{"AllListenTheThirdApiAddressFirst"}, {S, S, S, S, S, S}, "online", 0},
        NetCase{{"FourthApiAddressBeforeTheSecond"}, {R, S, S, R, R, R}, "online", 1},
        NetCase{{"SecondApiAddressBeforeTheFirst"}, {R, R, S, S, R, R}, "online", 2},
        NetCase{{"FirstApiAddressBeforeTheProvider"}, {R, R, R, S, S, R}, "online", 3},
        NetCase{{"ProviderBeforeTheResolver"}, {R, R, R, R, S, S}, "online", 4},
        NetCase{{"ResolverLast"}, {R, R, R, R, R, S}, "online", 5},
        // The check is a TCP connection only: a peer that accepts and never says a word counts.
        NetCase{{"PeerThatAcceptsAndNeverAnswersCounts"}, {R, H, S, R, R, R}, "online", 1},
        // A handshake that never completes is given up after its time limit; the next counts.
        NetCase{{"StalledHandshakeThenTheNextAddress"}, {X, X, H, R, R, R}, "online", 2},
        NetCase{{"AllStalled"}, {X, X, X, X, X, X}, "offline", std::nullopt}),
    CaseName);

}  // namespace
}  // namespace vpnombrix::testing
