// The system settings routes served over HTTP on loopback, as the service serves them: the
// router with its middlewares behind the HTTP server on a free port. Fake "cmd.exe",
// "driverquery.exe" and "WMIC.exe" sit in a temporary windir, a fake "systemsetup" on the search
// path; loopback listeners stand in for the reachability endpoints. Also the time-zone table and
// the Windows directory paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "api/system_routes.hpp"
#include "api/timezones.hpp"
#include "http_client.hpp"
#include "platform/system.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/test_support.hpp"
#include "utils/system_paths.hpp"
#include "utils/text.hpp"

namespace vpnombrix::api {
namespace {

// Removes an environment variable for the life of the object, then puts it back.
class ScopedUnset {
 public:
  // The old value is read before the body removes the variable. Members are initialized in
  // declaration order, so name_ is ready when old_ is built from it; the initializer has to read
  // the member name_, since the parameter name has been moved from by then.
  explicit ScopedUnset(std::string name) : name_(std::move(name)), old_(platform::GetEnv(name_)) {
    platform::UnsetEnv(name_);
  }
  // If there was no value at the start there is nothing to put back, and the destructor leaves the
  // environment as it finds it.
  ~ScopedUnset() {
    if (old_) platform::SetEnv(name_, *old_);
  }
  // A copy would put the same value back a second time, at the end of its own life, perhaps over a
  // value set in between.
  ScopedUnset(const ScopedUnset&) = delete;
  ScopedUnset& operator=(const ScopedUnset&) = delete;

 private:
  std::string name_;
  // Empty when GetEnv found no value. The optional keeps that apart from a variable holding an
  // empty string, which is set again as such.
  std::optional<std::string> old_;
};

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaseName;
using testing::FakeTools;
using testing::LogCapture;
using testing::NamedCase;
using testing::ScopedEnv;
using testing::TempDir;

// ---------------------------------------------------------------------------------------------
// The time-zone table

// The client's keys by area, as it lists them (the last group has no area).
const std::vector<std::pair<std::string, std::string>> kAreas = {
    {"Africa",
     "Abidjan Accra Addis_Ababa Algiers Asmera Bamako Bangui Banjul Bissau Blantyre Brazzaville "
     "Bujumbura Cairo Casablanca Ceuta Conakry Dakar Dar_es_Salaam Djibouti Douala El_Aaiun "
     "Freetown Gaborone Harare Johannesburg Juba Kampala Khartoum Kigali Kinshasa Lagos "
     "Libreville Lome Luanda Lubumbashi Lusaka Malabo Maputo Maseru Mbabane Mogadishu Monrovia "
     "Nairobi Ndjamena Niamey Nouakchott Ouagadougou Porto-Novo Sao_Tome Tripoli Tunis Windhoek"},
    {"America",
     "Adak Anchorage Anguilla Antigua Araguaina Argentina/La_Rioja Argentina/Rio_Gallegos "
     "Argentina/Salta Argentina/San_Juan Argentina/San_Luis Argentina/Tucuman Argentina/Ushuaia "
     "Aruba Asuncion Bahia Bahia_Banderas Barbados Belem Belize Blanc-Sablon Boa_Vista Bogota "
     "Buenos_Aires Cambridge_Bay Campo_Grande Cancun Caracas Catamarca Cayenne Cayman Chicago "
     "Chihuahua Coral_Harbour Cordoba Costa_Rica Creston Cuiaba Curacao Danmarkshavn Dawson "
     "Dawson_Creek Denver Boise Detroit Dominica Edmonton Eirunepe El_Salvador Fort_Nelson "
     "Fortaleza Glace_Bay Godthab Goose_Bay Grand_Turk Grenada Guadeloupe Guatemala Guayaquil "
     "Guyana Halifax Havana Hermosillo Indiana/Knox Indiana/Marengo Indiana/Petersburg "
     "Indiana/Tell_City Indiana/Vevay Indiana/Vincennes Indiana/Winamac Indianapolis Inuvik "
     "Iqaluit Jamaica Jujuy Juneau Kentucky/Monticello Kralendijk La_Paz Lima Los_Angeles "
     "Louisville Lower_Princes Maceio Managua Manaus Marigot Martinique Matamoros Mazatlan "
     "Mendoza Menominee Merida Metlakatla Mexico_City Miquelon Moncton Monterrey Montevideo "
     "Montreal Montserrat Nassau New_York Nipigon Nome Noronha North_Dakota/Beulah "
     "North_Dakota/Center North_Dakota/New_Salem Ojinaga Panama Pangnirtung Paramaribo Phoenix "
     "Port-au-Prince Port_of_Spain Porto_Velho Puerto_Rico Punta_Arenas Rainy_River Rankin_Inlet "
     "Recife Regina Resolute Rio_Branco Santa_Isabel Santarem Santiago Santo_Domingo Sao_Paulo "
     "Scoresbysund Sitka St_Barthelemy St_Johns St_Kitts St_Lucia St_Thomas St_Vincent "
     "Swift_Current Tegucigalpa Thule Thunder_Bay Tijuana Toronto Tortola Vancouver Whitehorse "
     "Winnipeg Yakutat Yellowknife"},
    {"Antarctica",
     "Casey Davis DumontDUrville Macquarie Mawson McMurdo Palmer Rothera Syowa Vostok"},
    {"Arctic", "Longyearbyen"},
    {"Asia",
     "Aden Almaty Amman Aqtau Aqtobe Ashgabat Atyrau Baghdad Bahrain Baku Bangkok Barnaul Beirut "
     "Bishkek Brunei Calcutta Chita Choibalsan Colombo Damascus Dhaka Dili Dubai Dushanbe "
     "Famagusta Hebron Gaza Hong_Kong Hovd Irkutsk Jakarta Jayapura Jerusalem Kabul Kamchatka "
     "Anadyr Karachi Katmandu Khandyga Krasnoyarsk Kuala_Lumpur Kuching Kuwait Macau Magadan "
     "Makassar Manila Muscat Nicosia Novokuznetsk Novosibirsk Omsk Oral Phnom_Penh Pontianak "
     "Pyongyang Qatar Qyzylorda Rangoon Riyadh Saigon Sakhalin Samarkand Seoul Shanghai "
     "Singapore Srednekolymsk Taipei Tashkent Tbilisi Tehran Thimphu Tokyo Tomsk Ulaanbaatar "
     "Urumqi Ust-Nera Vientiane Vladivostok Yakutsk Yekaterinburg Yerevan"},
    {"Atlantic",
     "Azores Bermuda Canary Cape_Verde Faeroe Madeira Reykjavik South_Georgia St_Helena Stanley"},
    {"Australia",
     "Adelaide Brisbane Broken_Hill Currie Darwin Eucla Hobart Lindeman Lord_Howe Melbourne "
     "Perth Sydney"},
    {"Etc",
     "GMT UTC GMT+1 GMT+2 GMT+3 GMT+4 GMT+5 GMT+6 GMT+7 GMT+8 GMT+9 GMT+10 GMT+11 GMT+12 GMT-1 "
     "GMT-2 GMT-3 GMT-4 GMT-5 GMT-6 GMT-7 GMT-8 GMT-9 GMT-10 GMT-11 GMT-12 GMT-13 GMT-14"},
    {"Europe",
     "Amsterdam Andorra Astrakhan Athens Belgrade Berlin Bratislava Brussels Bucharest Budapest "
     "Busingen Chisinau Copenhagen Dublin Gibraltar Guernsey Helsinki Isle_of_Man Istanbul "
     "Jersey Kaliningrad Kiev Kirov Lisbon Ljubljana London Luxembourg Madrid Malta Mariehamn "
     "Minsk Monaco Moscow Oslo Paris Podgorica Prague Riga Rome Samara San_Marino Sarajevo "
     "Saratov Simferopol Skopje Sofia Stockholm Tallinn Tirane Ulyanovsk Uzhgorod Vaduz Vatican "
     "Vienna Vilnius Volgograd Warsaw Zagreb Zaporozhye Zurich"},
    {"Indian",
     "Antananarivo Chagos Christmas Cocos Comoro Kerguelen Mahe Maldives Mauritius Mayotte "
     "Reunion"},
    {"Pacific",
     "Apia Auckland Bougainville Chatham Easter Efate Enderbury Fakaofo Fiji Funafuti Galapagos "
     "Gambier Guadalcanal Guam Honolulu Johnston Kiritimati Kosrae Kwajalein Majuro Marquesas "
     "Midway Nauru Niue Norfolk Noumea Pago_Pago Palau Pitcairn Ponape Port_Moresby Rarotonga "
     "Saipan Tahiti Tarawa Tongatapu Truk Wake Wallis"},
    {"", "CST6CDT EST5EDT MST7MDT PST8PDT"},
};

// Expands kAreas into full keys, keeping its order, which the table test compares as well.
// "Africa" with "Abidjan Accra" gives "Africa/Abidjan" and "Africa/Accra"; a name may hold a slash
// of its own, so "Argentina/Salta" becomes "America/Argentina/Salta". The group with the empty
// area gives bare keys such as "CST6CDT".
std::vector<std::string> listedKeys() {
  std::vector<std::string> keys;
  for (const auto& [area, names] : kAreas) {
    std::size_t at = 0;
    // Names are split at single spaces. Two spaces in a row would yield an empty name and a key
    // like "Asia/", and a missing space at the end of one string piece would fuse two names, so
    // the pieces in kAreas have to keep theirs.
    while (at < names.size()) {
      std::size_t end = names.find(' ', at);
      // The last name of a group has no space after it, so it runs to the end of the text.
      if (end == std::string::npos) end = names.size();
      const std::string name = names.substr(at, end - at);
      keys.push_back(area.empty() ? name : area + "/" + name);
      // Steps over the space. After the last name this is size + 1, which ends the loop.
      at = end + 1;
    }
  }
  return keys;
}

// The rows on which editions of the CLDR data differ, and a few common ones.
const std::vector<std::pair<std::string, std::string>> kPinned = {
    {"Europe/Volgograd", "Russian Standard Time"},
    {"Europe/Moscow", "Russian Standard Time"},
    {"Asia/Qyzylorda", "Central Asia Standard Time"},
    {"America/Whitehorse", "Pacific Standard Time"},
    {"America/Dawson", "Pacific Standard Time"},
    {"Africa/Juba", "E. Africa Standard Time"},
    {"Europe/Kiev", "FLE Standard Time"},
    {"America/Godthab", "Greenland Standard Time"},
    {"America/Santa_Isabel", "Pacific Standard Time (Mexico)"},
    {"America/Chihuahua", "Mountain Standard Time (Mexico)"},
    {"America/Ojinaga", "Mountain Standard Time"},
    {"Etc/UTC", "UTC"},
    {"Etc/GMT", "UTC"},
    {"Etc/GMT+12", "Dateline Standard Time"},
    {"Etc/GMT-14", "Line Islands Standard Time"},
    {"Asia/Calcutta", "India Standard Time"},
    {"America/New_York", "Eastern Standard Time"},
    {"Europe/London", "GMT Standard Time"},
};

// Checks the list written out above against two views of the data: the raw rows and the Timezones
// lookup object. Adding or dropping a zone means changing kAreas and the count in this test
// together.
TEST(TimezoneTable, HoldsExactlyTheListedKeysOnce) {
  const std::vector<std::string> listed = listedKeys();
  ASSERT_EQ(listed.size(), 458u);
  const std::set<std::string> expected(listed.begin(), listed.end());
  // The vector counts repeats and the set drops them, so equal sizes show that the list itself
  // names no key twice. Both checks are ASSERTs because the comparisons below rest on the list
  // being right.
  ASSERT_EQ(expected.size(), 458u);

  const auto rows = TimezoneTable();
  EXPECT_EQ(rows.size(), 458u);
  // Collected in a vector, not a set, so that a wrong order or a repeated row fails the
  // comparison.
  std::vector<std::string> generated;
  for (const auto& row : rows) generated.emplace_back(row.iana);
  // In the listing order, every key once.
  EXPECT_EQ(generated, listed);

  const Timezones timezones;
  EXPECT_EQ(timezones.Size(), 458u);
  // The order of Entries() is not part of this check, so its keys go into a set. Together with
  // Size() above, equality with the expected set rules out missing and foreign keys.
  std::set<std::string> keys;
  for (const auto& [key, windows] : timezones.Entries()) {
    keys.emplace(key);
    EXPECT_FALSE(windows.empty()) << key;
  }
  EXPECT_EQ(keys, expected);
}

// Pins the number of distinct Windows names and the rows most likely to change when the table is
// rebuilt from other CLDR data. A deliberate update of the data has to update kPinned and the
// count too.
TEST(TimezoneTable, Takes135WindowsNamesAndThePinnedRows) {
  const Timezones timezones;
  // The set holds views that do not own their text; timezones is declared first and so outlives
  // them.
  std::set<std::string_view> values;
  for (const auto& [key, windows] : timezones.Entries()) values.insert(windows);
  EXPECT_EQ(values.size(), 135u);
  for (const auto& [key, windows] : kPinned) {
    EXPECT_EQ(timezones.WindowsName(key), windows) << key;
  }
  // A few rows that CLDR editions agree on.
  EXPECT_EQ(timezones.WindowsName("Africa/Abidjan"), "Greenwich Standard Time");
  EXPECT_EQ(timezones.WindowsName("Asia/Tokyo"), "Tokyo Standard Time");
  EXPECT_EQ(timezones.WindowsName("PST8PDT"), "Pacific Standard Time");
  // The sign in the Etc keys runs against common use: Etc/GMT-1 is one hour ahead of UTC, which is
  // why it maps to a Central Africa name and not to one west of Greenwich.
  EXPECT_EQ(timezones.WindowsName("Etc/GMT-1"), "W. Central Africa Standard Time");
  // Keys match exactly.
  EXPECT_EQ(timezones.WindowsName("europe/moscow"), std::nullopt);
  // The lookup neither trims nor folds case. The set route does accept spaces around a key, as its
  // KeyTrimmed case shows, so the trimming has to happen outside WindowsName.
  EXPECT_EQ(timezones.WindowsName(" Europe/Moscow"), std::nullopt);
  // A newer spelling of a zone is unknown as well: the table lists Europe/Kiev, and no alias leads
  // to it.
  EXPECT_EQ(timezones.WindowsName("Europe/Kyiv"), std::nullopt);
}

// Normalized takes either a key or a Windows name and gives back a key, or nothing. Going from a
// key to a Windows name loses information, so the way back needs one fixed choice per name. This
// test holds that choice steady, first for known shared names, then over the whole table.
TEST(TimezoneTable, AWindowsNameAlwaysBecomesTheKeyOfItsTerritory001Entry) {
  const Timezones timezones;
  // Windows names that several keys share, and the key chosen for each (CLDR's "001" entry).
  const std::vector<std::pair<std::string, std::string>> shared = {
      {"Russian Standard Time", "Europe/Moscow"},
      {"Eastern Standard Time", "America/New_York"},
      {"Pacific Standard Time", "America/Los_Angeles"},
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"SA Western Standard Time", "America/La_Paz"},
      {"Greenwich Standard Time", "Atlantic/Reykjavik"},
      {"UTC", "Etc/UTC"},
      {"UTC+12", "Etc/GMT-12"},
  };
  for (const auto& [windows, key] : shared) {
    // Counts the keys that carry this Windows name. With a single key there would be no choice to
    // test, so the row must have at least two to be worth listing.
    std::size_t sharing = 0;
    for (const auto& [k, w] : timezones.Entries()) sharing += w == windows ? 1 : 0;
    EXPECT_GT(sharing, 1u) << windows;
    EXPECT_EQ(timezones.Normalized(windows), key) << windows;
    // Another table built the same way chooses the same.
    EXPECT_EQ(Timezones().Normalized(windows), key) << windows;
  }

  // Every Windows name of the table becomes one key that maps back to it, and every key stays
  // itself.
  std::map<std::string_view, std::size_t> keysOf;
  for (const auto& [key, windows] : timezones.Entries()) {
    // operator[] starts a new name at zero, so the map ends up with the number of keys per Windows
    // name.
    ++keysOf[windows];
    // A key is kept even when it is not the chosen one for its Windows name: Europe/Volgograd
    // stays Europe/Volgograd, although "Russian Standard Time" becomes Europe/Moscow.
    EXPECT_EQ(timezones.Normalized(key), key);
  }
  // One chosen key per distinct Windows name: a surplus entry would belong to a name that no row
  // uses, a missing one would leave a name without a key.
  EXPECT_EQ(TimezoneChosenKeys().size(), keysOf.size());
  std::size_t sharedNames = 0;
  for (const auto& [windows, count] : keysOf) {
    sharedNames += count > 1 ? 1 : 0;
    const auto key = timezones.Normalized(windows);
    // ASSERT, because the next line dereferences key.
    ASSERT_TRUE(key) << windows;
    // The round trip: the key chosen for a name has to carry that same name in the table, or
    // setting a zone by its Windows name would land in another zone.
    EXPECT_EQ(timezones.WindowsName(*key), windows) << windows;
  }
  // Of the 135 distinct names pinned above, 67 belong to two or more keys; for the other 68 the
  // choice is forced.
  EXPECT_EQ(sharedNames, 67u);

  // Neither a key nor a Windows name.
  for (const char* text : {"", "Moscow", "russian standard time", "Russian Standard Time ",
                           "Europe/Moscow;", "Yukon Standard Time"}) {
    // Near misses count as unknown: other case, a trailing space, a trailing semicolon. The set
    // route relies on this, since whatever Normalized accepts is what goes to the tool.
    EXPECT_EQ(timezones.Normalized(text), std::nullopt) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// The Windows directory paths

TEST(ServersToTest, TakesTheDeploymentsAddressesInTheReachabilityOrder) {
  // The addresses differ in their last number, so the expected list shows where each one ended up.
  settings::Deployment release;
  release.apiAddresses = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
  release.providerAddress = "192.0.2.5";
  release.resolverAddress = "192.0.2.53";
  // The API addresses are taken third, fourth, second, first, then come the provider and the
  // resolver. None of them names a port, so each gets 443.
  EXPECT_EQ(ServersToTest(release),
            (std::vector<std::string>{"192.0.2.3:443", "192.0.2.4:443", "192.0.2.2:443",
                                      "192.0.2.1:443", "192.0.2.5:443", "192.0.2.53:443"}));

  // Addresses with a port of their own keep it; missing ones are skipped.
  settings::Deployment partial;
  // With two API addresses the third and fourth places drop out, leaving the second before the
  // first. The provider address was not set and drops out too, so three entries remain. The colons
  // inside the IPv6 brackets do not disturb the port that follows them.
  partial.apiAddresses = {"127.0.0.1:14250", "[::1]:14251"};
  partial.resolverAddress = "127.0.0.1:14255";
  EXPECT_EQ(ServersToTest(partial),
            (std::vector<std::string>{"[::1]:14251", "127.0.0.1:14250", "127.0.0.1:14255"}));
  // A deployment without addresses gives an empty list, not entries made of a bare ":443".
  EXPECT_TRUE(ServersToTest(settings::Deployment{}).empty());
}

TEST(SystemPaths, CommandInterpreterUnderTheTrimmedWindowsDirectory) {
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"/w", fs::path("/w") / "System32" / "cmd.exe"},
      {" \t/w \n", fs::path("/w") / "System32" / "cmd.exe"},
      {"/w\\", fs::path("/w") / "System32" / "cmd.exe"},
      {"  /w\\ \n", fs::path("/w") / "System32" / "cmd.exe"},
      {"/w\\\\", fs::path("/w\\") / "System32" / "cmd.exe"},
      {"", fs::path("c:\\Windows") / "System32" / "cmd.exe"},
      {"  \\ ", fs::path("c:\\Windows") / "System32" / "cmd.exe"},
  };
  for (const auto& [windir, expected] : cases) {
    // Set anew for each case and put back at the end of the iteration, so the function has to read
    // the environment on each call; a value kept from the first call would fail the later cases.
    ScopedEnv env("windir", windir);
    EXPECT_EQ(utils::CommandInterpreterPath(), expected) << windir;
  }
  // The loop's last ScopedEnv is already gone here, so this removes the value the process had
  // before the test. An unset variable gives the same default as an empty one.
  ScopedUnset unset("windir");
  EXPECT_EQ(utils::CommandInterpreterPath(), fs::path("c:\\Windows") / "System32" / "cmd.exe");
}

// The counterpart of the test above: WindirPath joins the raw value and the parts, with no
// trimming and no default directory. The routes depend on this difference, which
// InterpreterPathIsTrimmedToolPathsAreNot shows over HTTP.
TEST(SystemPaths, ToolsUnderWindirAsItIs) {
  // The value is not trimmed, and each part follows after the system's separator.
  const std::string s(1, static_cast<char>(fs::path::preferred_separator));
  for (const std::string windir : {"/w", " /w ", "/w\\", ""}) {
    ScopedEnv env("windir", windir);
    // Compared as strings on purpose. Path comparison goes by components and treats repeated
    // separators as one, so it would not notice a separator added after the trailing one in "/w\"
    // on Windows.
    EXPECT_EQ(utils::WindirPath({"System32", "wbem", "WMIC.exe"}).string(),
              windir + s + "System32" + s + "wbem" + s + "WMIC.exe")
        << windir;
  }
  // Unset counts as empty here, so the result starts with the separator instead of falling back to
  // c:\Windows.
  ScopedUnset unset("windir");
  EXPECT_EQ(utils::WindirPath({"System32", "driverquery.exe"}).string(),
            s + "System32" + s + "driverquery.exe");
}

// ---------------------------------------------------------------------------------------------
// The routes served

using testing::IdleListener;

// An address that refuses: a port bound once, then released.
std::string refusing() {
  // The returned string is made before gone is destroyed, so the address outlives the listener. It
  // refuses for as long as no other socket takes the port.
  IdleListener gone(1);
  return gone.Address();
}

// The whole reg command is a single argument after "/c", and the tests compare it as one string,
// down to the spaces.
const std::string kIPv6Off =
    "reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters /v DisabledComponents "
    "/t REG_DWORD /d 0x000000FF /f";
const std::string kIPv6On =
    "reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters /v DisabledComponents "
    "/t REG_DWORD /d 0 /f";

// Bodies are compared as text, so the order of the keys and the absence of spaces are part of what
// is tested.
const std::string kOk = R"({"status":"ok"})";
const std::string kAvailable = R"({"available":true})";

// The routes behind a running server (started by serve), with the fake tools in place.
class SystemServed : public ::testing::Test {
 protected:
  // Puts the fakes where the routes look for them: three under the temporary windir, with WMIC.exe
  // one folder deeper, and systemsetup, which gets no folder, on the search path. The server is
  // not started here, so that each test can pass its own options to serve.
  void SetUp() override {
    tools_.Install("cmd.exe", windir_.Path() / "System32");
    tools_.Install("driverquery.exe", windir_.Path() / "System32");
    tools_.Install("WMIC.exe", windir_.Path() / "System32" / "wbem");
    tools_.Install("systemsetup");
  }

  // Registers the routes with these options and starts serving them.
  void serve(SystemRoutes options = {.serversToTest = {}, .connectTimeout = 250ms}) {
    // Kept in the fixture, so the object handed to RegisterSystem lives on after serve returns.
    // Tests can also read the limit back from it, as the stalled-handshake test does.
    options_ = options;
    router_->Use(Recovery());
    router_->Use(Errors());
    RegisterSystem(*router_, options_);
    ServerOptions serverOptions;
    // Port 0 lets the system pick a free port, so test programs can run side by side. The requests
    // take the real number from server_->Port().
    serverOptions.port = 0;
    // The handler holds its own shared reference to the router, so the router lives at least as
    // long as the server's handler does.
    server_ = std::make_unique<Server>(serverOptions,
                                       [router = router_](Context& ctx) { router->Serve(ctx); });
    // Listening starts before the thread does, so the port is known and clients can connect as
    // soon as serve returns, even if the thread has not run yet.
    ASSERT_TRUE(server_->Listen());
    // Serve occupies this thread until TearDown closes the server. The thread uses the fixture
    // through this, so it has to be joined before the fixture goes away.
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  // The order matters: Close makes Serve return, join waits for that, and WaitForTasks then gives
  // requests still in progress up to 60 seconds. Without the waits, a handler could still be using
  // the log, the tools or the options while the fixture destroys them.
  void TearDown() override {
    // No server means that serve was not called, so there is no thread to join either.
    if (!server_) return;
    server_->Close();
    serving_.join();
    EXPECT_TRUE(server_->WaitForTasks(std::chrono::steady_clock::now() + 60s));
  }

  // Status and body of one GET.
  std::pair<int, std::string> get(const std::string& target) const {
    auto reply = testing::Fetch(server_->Port(), "GET", target);
    // 0 is not an HTTP status, so a failed request shows up as a readable mismatch in the caller's
    // comparison instead of a null dereference here.
    if (!reply) return {0, "<no answer>"};
    // Checked on each answer that comes through here, so the error bodies of the tool cases are
    // held to the same content type as the successes.
    EXPECT_EQ(reply->Header("content-type"), "application/json; charset=utf-8") << target;
    return {reply->status, reply->body};
  }

  // Every tool call: its name, then its arguments.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : tools_.Calls()) {
      // A call without arguments becomes a row with just the name, as in kDriverquery; otherwise
      // the arguments follow one by one, so wrong splitting of an argument shows up as a different
      // row.
      out.push_back({call.name});
      out.back().insert(out.back().end(), call.args.begin(), call.args.end());
    }
    return out;
  }

  // Every log entry as "LEVEL message" and " |name=value" per field; "{cmd}" in place of the
  // interpreter's path.
  std::vector<std::string> logLines() const {
    // Indexed by the number of the log level, so the tags have to stay in the order of the level
    // enumeration, from PANIC at 0 to DEBU at 5.
    static constexpr const char* kTags[] = {"PANIC", "FATAL", "ERRO", "WARN", "INFO", "DEBU"};
    // The temporary directory differs between runs, so the interpreter's path cannot be written
    // into the expected lines.
    const std::string cmd = (windir_.Path() / "System32" / "cmd.exe").string();
    std::vector<std::string> lines;
    for (const auto& entry : log_.Entries()) {
      std::string line = std::string(kTags[static_cast<int>(entry.level)]) + " " + entry.message;
      for (const auto& field : entry.fields)
        line += " |" + field.name + "=" + field.value.PlainText();
      // Replaces the path wherever it occurs in the line, searching again from the start each
      // time. This ends because "{cmd}" does not contain the path. A line "INFO
      // [<windir>/System32/cmd.exe /c reg add ...]" becomes "INFO [{cmd} /c reg add ...]".
      for (std::size_t at; (at = line.find(cmd)) != std::string::npos;)
        line.replace(at, cmd.size(), "{cmd}");
      lines.push_back(line);
    }
    return lines;
  }

  LogCapture log_;
  TempDir windir_;
  // Has to follow windir_, whose path it reads. Members are destroyed in reverse, so the variable
  // is put back before the directory object goes.
  ScopedEnv windirEnv_{"windir", windir_.Path().string()};
  FakeTools tools_;
  SystemRoutes options_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  // Null until serve runs; TearDown takes that as the sign that nothing was started.
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(SystemServed, RegistersTheSixRoutesForGetOnly) {
  serve();
  // Routes() is compared as a list, so the order of registration counts as well as the set of
  // routes.
  EXPECT_EQ(router_->Routes(),
            (std::vector<std::string>{"GET /net-status", "GET /ipv6/enable", "GET /ipv6/disable",
                                      "GET /tap/check", "GET /timezone/get", "GET /timezone/set"}));
  auto post = testing::Fetch(server_->Port(), "POST", "/tap/check");
  ASSERT_TRUE(post);
  // Another method on a known path is answered as if the path did not exist: 404, not 405.
  EXPECT_EQ(post->status, 404);
  EXPECT_TRUE(calls().empty());
}

// The IPv6 routes take the command interpreter from "windir" trimmed and without its trailing
// backslash; the TAP check takes "windir" as it is, so there its tool is not found.
TEST_F(SystemServed, InterpreterPathIsTrimmedToolPathsAreNot) {
  serve();
  // Replaces the fixture's value until the end of the test. The server is already running, so this
  // works because the routes read the variable during the request.
  ScopedEnv padded("windir", " " + windir_.Path().string() + "\\\t");
  // The fake would report the driver if it ran, so its absence from the calls below comes from the
  // path alone.
  tools_.Script("driverquery.exe", {{"stdout", "tap0901"}});
  EXPECT_EQ(get("/ipv6/disable?force=1"), std::make_pair(200, kOk));
  // With the space and the backslash kept, the path names no existing program. The check cannot
  // start its tool, and a check that fails counts as available, so the answer is the same as for a
  // driver that was found. The call list and the log tell the two apart.
  EXPECT_EQ(get("/tap/check"), std::make_pair(200, kAvailable));
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"cmd.exe", "/c", kIPv6On}}));
  EXPECT_EQ(log_.With("CheckTAPDriver Error").size(), 1u);
}

// One request with scripted tools: the exact answer, tool calls and log lines.
struct ToolCase : NamedCase<ToolCase> {
  // Rules for the fake tools, by tool name (see fake_tool.cpp).
  std::vector<std::pair<std::string, nlohmann::json>> script;
  // Tools removed before the request (their path under the tools' folders).
  std::vector<std::string> missing;
  // Path and query as sent, already percent-encoded. The cases fill these fields by position,
  // after the name for the base class, so a new or moved field means touching the initializers.
  std::string target;
  int status;
  std::string body;
  // The calls expected, in order. A tool removed through missing cannot record a call, so such a
  // case expects none for it.
  std::vector<std::vector<std::string>> calls;
  // The complete log in the form logLines gives, so an extra line fails the case as much as a
  // missing one.
  std::vector<std::string> log;
};

// Adds the case parameter to the served fixture, so each case gets its own server, temporary
// windir, fakes and log.
class SystemTools : public SystemServed, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(SystemTools, AnswerCallsAndLog) {
  serve();
  const ToolCase& c = GetParam();
  // A tool without a rule still runs, prints nothing and succeeds:
  // DisableWithForceOneSwitchesTheComponentsOn scripts nothing, yet expects the call and a 200.
  for (const auto& [tool, rule] : c.script) tools_.Script(tool, rule);
  for (const auto& tool : c.missing) {
    // systemsetup lies in the tools' own folder; the other names are relative to the temporary
    // windir, such as "System32/cmd.exe".
    const fs::path path = tool == "systemsetup" ? tools_.BinDir() / tool : windir_.Path() / tool;
    // Removing a file that is not there is no error for fs::remove, so both spellings can be tried
    // without asking which platform this is.
    fs::remove(path);
    fs::remove(path.string() + ".exe");  // the fake's name on Windows
  }
  const auto [status, body] = get(c.target);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(body, c.body);
  EXPECT_EQ(calls(), c.calls);
  EXPECT_EQ(logLines(), c.log);
}

const std::string kEnableEntry = "DEBU Handler: /ipv6/enable";
const std::string kDisableEntry = "DEBU Handler: /ipv6/disable";

// These cases fix what counts as consent: "force=1" runs the command, while a missing force or
// "force=true" does not, and the answer is 200 either way. The command line is logged before the
// start is attempted, so it appears even when the interpreter is missing. On failure the captured
// output follows the message after a newline, and the exit status or start error goes into the
// error field and the JSON body.
INSTANTIATE_TEST_SUITE_P(
    IPv6, SystemTools,
    ::testing::Values(
        ToolCase{{"EnableWithoutForceChangesNothing"},
                 {},
                 {},
                 "/ipv6/enable",
                 200,
                 kOk,
                 {},
                 {kEnableEntry}},
        ToolCase{{"EnableWithForceTrueChangesNothing"},
                 {},
                 {},
                 "/ipv6/enable?force=true",
                 200,
                 kOk,
                 {},
                 {kEnableEntry}},
        ToolCase{{"EnableWithForceOneSwitchesTheComponentsOff"},
                 {{"cmd.exe", {{"stdout", "The operation completed successfully.\r\n"}}}},
                 {},
                 "/ipv6/enable?force=1",
                 200,
                 kOk,
                 {{"cmd.exe", "/c", kIPv6Off}},
                 {kEnableEntry, "INFO [{cmd} /c " + kIPv6Off + "]", "INFO IPv6: enabled"}},
        ToolCase{{"DisableWithoutForceStillSaysDisabled"},
                 {},
                 {},
                 "/ipv6/disable",
                 200,
                 kOk,
                 {},
                 {kDisableEntry, "INFO IPv6: disabled"}},
        ToolCase{{"DisableWithForceTrueChangesNothing"},
                 {},
                 {},
                 "/ipv6/disable?force=true",
                 200,
                 kOk,
                 {},
                 {kDisableEntry, "INFO IPv6: disabled"}},
        ToolCase{{"DisableWithForceOneSwitchesTheComponentsOn"},
                 {},
                 {},
                 "/ipv6/disable?force=1",
                 200,
                 kOk,
                 {{"cmd.exe", "/c", kIPv6On}},
                 {kDisableEntry, "INFO [{cmd} /c " + kIPv6On + "]", "INFO IPv6: disabled"}},
        // Only standard output is captured for the log; the answer carries the failure alone.
        ToolCase{{"FailingEnableAnswers500WithTheFailure"},
                 {{"cmd.exe",
                   {{"stdout", "ERROR: Access is denied.\r\n"}, {"stderr", "noise"}, {"exit", 5}}}},
                 {},
                 "/ipv6/enable?force=1",
                 500,
                 R"({"error":"exit status 5","status":"error"})",
                 {{"cmd.exe", "/c", kIPv6Off}},
                 {kEnableEntry, "INFO [{cmd} /c " + kIPv6Off + "]",
                  "ERRO IPv6 enable error:\nERROR: Access is denied.\r\n |error=exit status 5"}},
        ToolCase{{"FailingDisableLogsTheSameMessage"},
                 {{"cmd.exe", {{"stdout", "denied"}, {"exit", 1}}}},
                 {},
                 "/ipv6/disable?force=1",
                 500,
                 R"({"error":"exit status 1","status":"error"})",
                 {{"cmd.exe", "/c", kIPv6On}},
                 {kDisableEntry, "INFO [{cmd} /c " + kIPv6On + "]",
                  "ERRO IPv6 enable error:\ndenied |error=exit status 1"}},
        ToolCase{{"MissingInterpreterAnswers500WithTheStartError"},
                 {},
                 {"System32/cmd.exe"},
                 "/ipv6/enable?force=1",
                 500,
                 R"({"error":"No such file or directory","status":"error"})",
                 {},
                 {kEnableEntry, "INFO [{cmd} /c " + kIPv6Off + "]",
                  "ERRO IPv6 enable error:\n |error=No such file or directory"}}),
    CaseName);

const std::string kTapEntry = "DEBU Handler: /tap/check";
const std::string kUnavailable = R"({"available":false})";
const std::vector<std::string> kDriverquery = {"driverquery.exe"};
const std::vector<std::string> kWmic = {"WMIC.exe", "nic", "get", "Name"};
// Holds "tap0901", the text the first step looks for. The "TAP-Windows" in the same row does not
// stand in for the second step, which reads the output of WMIC.exe.
const std::string kDrivers = "Module Name  Display Name\r\ntap0901      TAP-Windows Adapter V9\r\n";
const std::string kAdapters = "Name\r\nIntel(R) Ethernet\r\nTAP-Windows Adapter V9\r\n";

// The check has two steps: "tap0901" in the output of driverquery.exe, then "TAP-Windows" in that
// of WMIC.exe. If the first text is missing, WMIC.exe is not started. A tool that fails or cannot
// start ends the check with "available", whatever it printed, so "unavailable" means that the
// tools worked and a text was absent. The failing WMIC.exe exits with 44210; Linux keeps the low 8
// bits, 178, which is still a failure.
INSTANTIATE_TEST_SUITE_P(
    Tap, SystemTools,
    ::testing::Values(
        ToolCase{
            {"DriverAndAdapterFound"},
            {{"driverquery.exe", {{"stdout", kDrivers}}}, {"WMIC.exe", {{"stdout", kAdapters}}}},
            {},
            "/tap/check",
            200,
            kAvailable,
            {kDriverquery, kWmic},
            {kTapEntry, "DEBU driverquery.exe |output=" + kDrivers,
             "DEBU wmic.exe |output=" + kAdapters, "DEBU CheckTAPDriver Found"}},
        ToolCase{{"NoDriverMeansUnavailable"},
                 {{"driverquery.exe", {{"stdout", "ndis   NDIS System Driver\r\n"}}}},
                 {},
                 "/tap/check",
                 200,
                 kUnavailable,
                 {kDriverquery},
                 {kTapEntry, "DEBU driverquery.exe |output=ndis   NDIS System Driver\r\n"}},
        ToolCase{{"DriverWithoutAdapterMeansUnavailable"},
                 {{"driverquery.exe", {{"stdout", kDrivers}}},
                  {"WMIC.exe", {{"stdout", "Name\r\nIntel(R) Ethernet\r\n"}}}},
                 {},
                 "/tap/check",
                 200,
                 kUnavailable,
                 {kDriverquery, kWmic},
                 {kTapEntry, "DEBU driverquery.exe |output=" + kDrivers,
                  "DEBU wmic.exe |output=Name\r\nIntel(R) Ethernet\r\n"}},
        ToolCase{{"BothTestsAreCaseSensitive"},
                 {{"driverquery.exe", {{"stdout", "TAP0901"}}}},
                 {},
                 "/tap/check",
                 200,
                 kUnavailable,
                 {kDriverquery},
                 {kTapEntry, "DEBU driverquery.exe |output=TAP0901"}},
        ToolCase{{"AdapterNameInOtherCaseIsNotFound"},
                 {{"driverquery.exe", {{"stdout", "tap0901"}}},
                  {"WMIC.exe", {{"stdout", "tap-windows adapter"}}}},
                 {},
                 "/tap/check",
                 200,
                 kUnavailable,
                 {kDriverquery, kWmic},
                 {kTapEntry, "DEBU driverquery.exe |output=tap0901",
                  "DEBU wmic.exe |output=tap-windows adapter"}},
        // Standard error counts with standard output.
        ToolCase{{"OutputOnStandardErrorCounts"},
                 {{"driverquery.exe", {{"stderr", "tap0901"}}},
                  {"WMIC.exe", {{"stderr", "TAP-Windows"}}}},
                 {},
                 "/tap/check",
                 200,
                 kAvailable,
                 {kDriverquery, kWmic},
                 {kTapEntry, "DEBU driverquery.exe |output=tap0901",
                  "DEBU wmic.exe |output=TAP-Windows", "DEBU CheckTAPDriver Found"}},
        ToolCase{{"FailingDriverqueryCountsAsAvailable"},
                 {{"driverquery.exe", {{"stdout", "tap0901"}, {"exit", 1}}}},
                 {},
                 "/tap/check",
                 200,
                 kAvailable,
                 {kDriverquery},
                 {kTapEntry, "DEBU driverquery.exe |output=tap0901",
                  "ERRO CheckTAPDriver Error |error=exit status 1"}},
        ToolCase{{"MissingDriverqueryCountsAsAvailable"},
                 {},
                 {"System32/driverquery.exe"},
                 "/tap/check",
                 200,
                 kAvailable,
                 {},
                 {kTapEntry, "DEBU driverquery.exe |output=",
                  "ERRO CheckTAPDriver Error |error=No such file or directory"}},
        ToolCase{{"FailingWmicCountsAsAvailable"},
                 {{"driverquery.exe", {{"stdout", kDrivers}}},
                  {"WMIC.exe", {{"stdout", "Invalid query"}, {"exit", 44210}}}},
                 {},
                 "/tap/check",
                 200,
                 kAvailable,
                 {kDriverquery, kWmic},
                 {kTapEntry, "DEBU driverquery.exe |output=" + kDrivers,
                  "DEBU wmic.exe |output=Invalid query", "ERRO CheckTAPDriver Error (2)"}}),
    CaseName);

const std::string kGetEntry = "DEBU Handler: /timezone/get";
const std::string kSetEntry = "DEBU Handler: /timezone/set";
const std::string kMoscow =
    R"({"status":"ok","unix_timezone":"Europe/Moscow","windows_timezone":"Russian Standard Time"})";
const std::vector<std::string> kGetCall = {"systemsetup", "-gettimezone"};
// The expected argument list for setting a zone. The zone is an argument of its own, with no
// quoting around it.
std::vector<std::string> setCall(const std::string& zone) {
  return {"systemsetup", "-settimezone", zone};
}

// The tool's output, from either stream, loses the label "Time Zone: " if it starts with it, is
// then trimmed, and is looked up as a key. The order shows in LabelNotAtTheStart: the leading
// space keeps the label from matching, the trimming then removes that space, and "Time Zone:
// Europe/Moscow" is looked up whole and not found. A failing tool is reported by its exit status,
// and its output stays out of the answer.
INSTANTIATE_TEST_SUITE_P(
    TimezoneGet, SystemTools,
    ::testing::Values(
        ToolCase{{"LabelledName"},
                 {{"systemsetup", {{"stdout", "Time Zone: Europe/Moscow\n"}}}},
                 {},
                 "/timezone/get",
                 200,
                 kMoscow,
                 {kGetCall},
                 {kGetEntry}},
        ToolCase{
            {"BareNameOnStandardError"},
            {{"systemsetup", {{"stderr", "  Asia/Calcutta \r\n"}}}},
            {},
            "/timezone/get",
            200,
            R"({"status":"ok","unix_timezone":"Asia/Calcutta","windows_timezone":"India Standard Time"})",
            {kGetCall},
            {kGetEntry}},
        ToolCase{{"UnknownName"},
                 {{"systemsetup", {{"stdout", "Time Zone: Mars/Olympus\n"}}}},
                 {},
                 "/timezone/get",
                 500,
                 R"({"error":"Timezone not found: Mars/Olympus","status":"error"})",
                 {kGetCall},
                 {kGetEntry, "ERRO GET Timezone not found: Mars/Olympus"}},
        // The label is removed only at the very start of the output.
        ToolCase{{"LabelNotAtTheStart"},
                 {{"systemsetup", {{"stdout", " Time Zone: Europe/Moscow"}}}},
                 {},
                 "/timezone/get",
                 500,
                 R"({"error":"Timezone not found: Time Zone: Europe/Moscow","status":"error"})",
                 {kGetCall},
                 {kGetEntry, "ERRO GET Timezone not found: Time Zone: Europe/Moscow"}},
        ToolCase{{"FailingTool"},
                 {{"systemsetup", {{"stdout", "You need administrator access"}, {"exit", 3}}}},
                 {},
                 "/timezone/get",
                 500,
                 R"({"error":"Timezone exec error: exit status 3","status":"error"})",
                 {kGetCall},
                 {kGetEntry, "ERRO GET Timezone Exec Error |error=exit status 3"}},
        ToolCase{{"MissingTool"},
                 {},
                 {"systemsetup"},
                 "/timezone/get",
                 500,
                 R"({"error":"Timezone exec error: No such file or directory","status":"error"})",
                 {},
                 {kGetEntry, "ERRO GET Timezone Exec Error |error=No such file or directory"}}),
    CaseName);

// The request text is trimmed and turned into a key before the tool is started; text that gives no
// key ends in a 500 with no call. After a successful call the answer is built from the tool's
// report, not from the request: "Russian Standard Time" is sent as Europe/Moscow, and a report of
// Europe/Volgograd is what the client sees. The report has to be a key too, so "GMT" after setting
// Etc/GMT gives a 500 although the tool ran. A failed call returns both output streams and the key
// that was tried.
INSTANTIATE_TEST_SUITE_P(
    TimezoneSet, SystemTools,
    ::testing::Values(
        ToolCase{{"KeyAsGiven"},
                 {{"systemsetup", {{"stdout", "Set TimeZone: Europe/Moscow\n"}}}},
                 {},
                 "/timezone/set?tz=Europe/Moscow",
                 200,
                 kMoscow,
                 {setCall("Europe/Moscow")},
                 {kSetEntry}},
        ToolCase{
            {"KeyTrimmed"},
            {{"systemsetup", {{"stdout", "Set TimeZone: Asia/Tokyo"}}}},
            {},
            "/timezone/set?tz=%20%09Asia%2FTokyo%20",
            200,
            R"({"status":"ok","unix_timezone":"Asia/Tokyo","windows_timezone":"Tokyo Standard Time"})",
            {setCall("Asia/Tokyo")},
            {kSetEntry}},
        ToolCase{{"WindowsNameBecomesItsChosenKey"},
                 {{"systemsetup", {{"stdout", "Set TimeZone: Europe/Moscow\n"}}}},
                 {},
                 "/timezone/set?tz=Russian+Standard+Time",
                 200,
                 kMoscow,
                 {setCall("Europe/Moscow")},
                 {kSetEntry}},
        // The answer names what the tool reports.
        ToolCase{
            {"AnswerFollowsTheToolsReport"},
            {{"systemsetup", {{"stdout", "Set TimeZone: Europe/Volgograd"}}}},
            {},
            "/timezone/set?tz=Russian%20Standard%20Time",
            200,
            R"({"status":"ok","unix_timezone":"Europe/Volgograd","windows_timezone":"Russian Standard Time"})",
            {setCall("Europe/Moscow")},
            {kSetEntry}},
        ToolCase{{"EmptyTz"},
                 {},
                 {},
                 "/timezone/set?tz=",
                 500,
                 R"({"error":"Timezone not found: ","status":"error"})",
                 {},
                 {kSetEntry, "ERRO SET Timezone not found: "}},
        ToolCase{{"NoTz"},
                 {},
                 {},
                 "/timezone/set",
                 500,
                 R"({"error":"Timezone not found: ","status":"error"})",
                 {},
                 {kSetEntry, "ERRO SET Timezone not found: "}},
        ToolCase{{"UnknownTz"},
                 {},
                 {},
                 "/timezone/set?tz=%20Mars/Olympus",
                 500,
                 R"({"error":"Timezone not found: Mars/Olympus","status":"error"})",
                 {},
                 {kSetEntry, "ERRO SET Timezone not found: Mars/Olympus"}},
        ToolCase{
            {"FailingToolAnswersOutputAndZone"},
            {{"systemsetup",
              {{"stdout", "Error: -settimezone: permission denied\n"},
               {"stderr", "see help"},
               {"exit", 2}}}},
            {},
            "/timezone/set?tz=Eastern%20Standard%20Time",
            500,
            R"({"error":"Timezone exec error: exit status 2","output":"Error: -settimezone: permission denied\nsee help","status":"error","timezone":"America/New_York"})",
            {setCall("America/New_York")},
            {kSetEntry, "ERRO SET Timezone Exec Error |error=exit status 2"}},
        ToolCase{{"UnknownReportIsLoggedAsGet"},
                 {{"systemsetup", {{"stdout", "Set TimeZone: GMT"}}}},
                 {},
                 "/timezone/set?tz=Etc/GMT",
                 500,
                 R"({"error":"Timezone not found: GMT","status":"error"})",
                 {setCall("Etc/GMT")},
                 {kSetEntry, "ERRO GET Timezone not found: GMT"}}),
    CaseName);

// Percent-encodes every byte but the unreserved ones.
std::string queryEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // c is unsigned because std::isalnum is undefined for negative values other than EOF, which a
    // plain char above 127 can be.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero. An unsigned char needs
      // two digits at most, and %02X pads small values, so a newline becomes "%0A" and a space
      // "%20".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Client text never reaches the tool's command line: only a key of the table does, so a "tz"
// with shell syntax around a key or a Windows name is simply unknown.
TEST_F(SystemServed, TzWithShellSyntaxNeverReachesTheTool) {
  serve();
  // A valid report is prepared, so if one of the texts below did reach the tool, the answer would
  // be a 200 and a call would be recorded.
  tools_.Script("systemsetup", {{"stdout", "Set TimeZone: Europe/Moscow"}});
  const std::vector<std::string> hostile = {
      "Europe/Moscow; shutdown /s",
      "Europe/Moscow && calc.exe",
      "Europe/Moscow | del C:\\*",
      "Europe/Moscow & whoami",
      "$(reboot)",
      "`id`",
      "Europe/Moscow`id`",
      "\"Europe/Moscow\"",
      "Europe/Moscow\" -setnetworktimeserver \"evil",
      "Russian Standard Time > C:\\out.txt",
      "%SystemRoot%",
      "Europe/Moscow\nrm -rf /",
      "../../Europe/Moscow",
  };
  for (const auto& tz : hostile) {
    // The escaping makes the server decode exactly the listed bytes. Sent raw, the "&" in
    // "Europe/Moscow & whoami" would end the parameter, and the route would see a harmless key.
    const auto [status, body] = get("/timezone/set?tz=" + queryEscape(tz));
    EXPECT_EQ(status, 500) << tz;
    // The message quotes the text after trimming. None of the entries has whitespace at its ends,
    // so this changes nothing now, but it keeps the expectation right for an entry that does.
    const std::string trimmed(utils::TrimSpace(tz));
    EXPECT_EQ(
        body,
        nlohmann::json({{"error", "Timezone not found: " + trimmed}, {"status", "error"}}).dump())
        << tz;
    EXPECT_EQ(log_.With("SET Timezone not found: " + trimmed).size(), 1u) << tz;
  }
  EXPECT_TRUE(calls().empty());
  // The tool is there and answers a proper request.
  EXPECT_EQ(get("/timezone/set?tz=Europe/Moscow").first, 200);
  // A single call in the whole test, made by the proper request, and its argument is the table's
  // key.
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{setCall("Europe/Moscow")}));
}

// The served fixture for the reachability route, where each test supplies its own list of
// endpoints, since serve by default passes an empty one.
class NetStatus : public SystemServed {
 protected:
  // The short default limit keeps stalled endpoints cheap; a test that needs another limit passes
  // it.
  void use(std::vector<std::string> servers, std::chrono::milliseconds limit = 250ms) {
    serve({.serversToTest = std::move(servers), .connectTimeout = limit});
  }
  std::pair<int, std::string> status() const {
    auto reply = testing::Fetch(server_->Port(), "GET", "/net-status");
    if (!reply) return {0, "<no answer>"};
    return {reply->status, reply->body};
  }
};

const std::string kOnline = R"({"status":"online"})";
const std::string kOffline = R"({"status":"offline"})";

TEST_F(NetStatus, OnlineAtTheFirstAcceptingAddress) {
  IdleListener first(16);
  IdleListener second(16);
  // Refusals move on; the first listener answers and the second is never tried.
  use({refusing(), refusing(), first.Address(), second.Address(), refusing(), refusing()});
  EXPECT_EQ(status(), std::make_pair(200, kOnline));
  EXPECT_EQ(first.Connections(), 1);
  // No connection at all shows that the attempts stop at the first success, and that the endpoints
  // are not tried side by side.
  EXPECT_EQ(second.Connections(), 0);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"DEBU Handler: /net-status",
                                                  "DEBU Handler: /net-status: online"}));
}

TEST_F(NetStatus, OnlineAtTheSixthAfterFiveFailures) {
  IdleListener last(16);
  IdleListener hanging(0);
  // Filled before the request is made, so the route's own handshake is the one that stalls.
  hanging.Fill();
  // Five ways to fail before the good address: three refusals, one handshake that runs into the
  // 250 ms limit, and one address without a port. The missing port has to count as one more
  // failure and not end the search.
  use({refusing(), hanging.Address(), refusing(), "127.0.0.1", refusing(), last.Address()});
  EXPECT_EQ(status(), std::make_pair(200, kOnline));
  EXPECT_EQ(last.Connections(), 1);
}

TEST_F(NetStatus, OfflineAfterSixRefusals) {
  use({refusing(), refusing(), refusing(), refusing(), refusing(), refusing()});
  // Being offline is a result, not an error, so the HTTP status stays 200 and clients have to read
  // the body.
  EXPECT_EQ(status(), std::make_pair(200, kOffline));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"DEBU Handler: /net-status",
                                                  "DEBU Handler: /net-status: offline"}));
}

// Six endpoints whose handshakes never complete: each attempt waits out the production limit
// of one second before the next one starts.
TEST_F(NetStatus, HandshakesThatNeverCompleteEachTakeTheWholeLimit) {
  IdleListener hanging(0);
  hanging.Fill();
  // The limit comes from a default-constructed SystemRoutes, so this test runs with the value the
  // struct itself sets and not with the fixture's 250 ms.
  use(std::vector<std::string>(6, hanging.Address()), SystemRoutes{}.connectTimeout);
  // Pins that default. Without it a smaller limit would slip through, because the bound below is
  // computed from the same value.
  ASSERT_EQ(options_.connectTimeout, 1s);
  // The steady clock is not moved by changes to the system time, which could otherwise falsify the
  // measured span.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(status(), std::make_pair(200, kOffline));
  const auto took = std::chrono::steady_clock::now() - started;
  // Six attempts of one second, one after the other, take at least 6 seconds; attempts made in
  // parallel would be done after about one and fail here. There is no upper bound, so a slow
  // machine does not break the test.
  EXPECT_GE(took, 6 * options_.connectTimeout);
  // Puts the measured time into the XML or JSON report of GoogleTest; the printf below shows it on
  // the console.
  RecordProperty(
      "all_down_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  std::printf(
      "six stalled endpoints answered offline after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace vpnombrix::api
