// The server list from configuration archives built in the tests: naming, merging of members,
// grouping, sorting, the remote lines, the JSON exchanged with the client, and archives that
// are corrupt or too large.
#include "provider/archive.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "zip_builder.hpp"

namespace vpnombrix::provider {
namespace {

using testing::BuildZip;
using testing::LogCapture;
using testing::ZipMember;

// One location as "Country|City|Name|tcp text|udp text", a group as "Country[" + its cities
// joined by ";" + "]".
std::string describe(const ZIPEntry& e) {
  // A group is expected to carry only its country, so a name, a city or a protocol flag of its own
  // adds a "!" and the comparison fails. Cities go through the same function, so a nested group
  // shows as nested brackets.
  if (!e.Cities.empty()) {
    std::string out = e.Country + "[";
    for (std::size_t i = 0; i < e.Cities.size(); ++i) out += (i ? ";" : "") + describe(e.Cities[i]);
    return out + "]" + (e.Name.empty() && e.City.empty() && !e.TCP && !e.UDP ? "" : "!");
  }
  // The flags must agree with the texts: an entry with the text "T" and TCP false ends in "|flags
  // wrong" and so matches no expected line.
  return e.Country + "|" + e.City + "|" + e.Name + "|" + e.Config.TCP + "|" + e.Config.UDP +
         (e.TCP != !e.Config.TCP.empty() || e.UDP != !e.Config.UDP.empty() ? "|flags wrong" : "");
}

// Members go into the archive in the order given, which matters because the first member of a
// location supplies its name. The entries are compared as a whole vector, so their order is
// checked too.
struct NamingCase : testing::NamedCase<NamingCase> {
  std::vector<ZipMember> members;
  std::vector<std::string> entries;
};

class NamingTest : public ::testing::TestWithParam<NamingCase> {};

TEST_P(NamingTest, PlacesMembersByTheirNames) {
  LogCapture log;
  auto list = ReadArchive(BuildZip(GetParam().members), "10.0.0.1");
  ASSERT_TRUE(list.has_value()) << list.error()->what();
  std::vector<std::string> got;
  for (const auto& e : *list) got.push_back(describe(e));
  EXPECT_EQ(got, GetParam().entries);
}

// x_y_United_States#New_York.ovpn loses its first two fields and its ending; "#" then parts
// country from city, and underscores become spaces. A member that meets an existing location fills
// or replaces its text but not its name: T2 lands under x_y_Italy.ovpn. With only two fields the
// country is empty and the member is kept, while one with fewer fields before the "#" is skipped.
// Sorting by bytes puts "Spain" before "spain".
INSTANTIATE_TEST_SUITE_P(
    Archives, NamingTest,
    ::testing::Values(
        NamingCase{{"TcpAndUdpOfOneCountry"},
                   {{"x_y_Germany.ovpn", "T"}, {"x_y_Germany_udp.ovpn", "U"}},
                   {"Germany||x_y_Germany.ovpn|T|U"}},
        NamingCase{{"UdpFirstKeepsItsName"},
                   {{"x_y_Germany_udp.ovpn", "U"}, {"x_y_Germany.ovpn", "T"}},
                   {"Germany||x_y_Germany_udp.ovpn|T|U"}},
        NamingCase{{"CityAfterHash"},
                   {{"x_y_United_States#New_York.ovpn", "T"}},
                   {"United States|New York|x_y_United_States#New_York.ovpn|T|"}},
        NamingCase{
            {"FurtherHashPiecesIgnored"}, {{"x_y_A#B#C.ovpn", "T"}}, {"A|B|x_y_A#B#C.ovpn|T|"}},
        NamingCase{{"CitiesGroupedAndSorted"},
                   {{"p_q_France#Paris.ovpn", "P"}, {"p_q_France#Lyon.ovpn", "L"}},
                   {"France[France|Lyon|p_q_France#Lyon.ovpn|L|;"
                    "France|Paris|p_q_France#Paris.ovpn|P|]"}},
        NamingCase{{"CountriesSortedByBytes"},
                   {{"a_b_spain.ovpn", "s"}, {"a_b_Spain.ovpn", "S"}, {"a_b_Austria.ovpn", "A"}},
                   {"Austria||a_b_Austria.ovpn|A|", "Spain||a_b_Spain.ovpn|S|",
                    "spain||a_b_spain.ovpn|s|"}},
        NamingCase{{"EmptyUdpMemberEmptiesTheTcpText"},
                   {{"x_y_Italy.ovpn", "T"}, {"x_y_Italy_udp.ovpn", ""}},
                   {"Italy||x_y_Italy.ovpn||"}},
        NamingCase{{"LaterTcpMemberReplacesTheText"},
                   {{"x_y_Italy.ovpn", "T1"}, {"z_w_Italy.ovpn", "T2"}},
                   {"Italy||x_y_Italy.ovpn|T2|"}},
        NamingCase{{"UdpAnywhereInTheName"},
                   {{"x_y_Norway_udp_extra.ovpn", "U"}},
                   {"Norway udp extra||x_y_Norway_udp_extra.ovpn||U"}},
        NamingCase{
            {"TwoFieldsGiveAnEmptyCountry"}, {{"only_two.ovpn", "T"}}, {"||only_two.ovpn|T|"}},
        NamingCase{{"UnplaceableMembersSkipped"},
                   {{"single.ovpn", "T"},
                    {"a#b_c_Germany.ovpn", "T"},
                    {"folder/", ""},
                    {"x_y_Chile.ovpn", "C"}},
                   {"Chile||x_y_Chile.ovpn|C|"}},
        NamingCase{{"Empty"}, {}, {}}),
    testing::CaseName);

TEST(ArchiveTest, FillsRemoteAddressesAndMarksTheDoubleVpnGroupInAnyCase) {
  const std::string tcp = "client\nremote 10.0.0.1 443 tcp\nremote 10.0.0.2 443 tcp\n";
  const std::string udp = "remote 10.0.1.1 1194 udp\n";
  auto list = ReadArchive(BuildZip({{"a_b_DoubleVPN#One.ovpn", tcp},
                                    {"a_b_DoubleVPN#Two_udp.ovpn", udp},
                                    {"a_b_Single.ovpn", tcp}}),
                          "10.0.0.1");
  ASSERT_TRUE(list.has_value());
  // Three members give two entries, because both DoubleVPN members become cities of one group.
  // "DoubleVPN" sorts before "Single", which fixes the indexes used below.
  ASSERT_EQ(list->size(), 2u);
  const ZIPEntry& group = (*list)[0];
  const std::map<std::string, double> unmeasured = {{"0.0.0.0", 99999.0}};
  EXPECT_EQ(group.Pings, unmeasured);
  ASSERT_EQ(group.Cities.size(), 2u);
  EXPECT_EQ(group.Cities[0].Pings, unmeasured);
  EXPECT_EQ(group.Cities[1].Pings, unmeasured);
  EXPECT_EQ(group.Cities[0].TcpRemoteIps,
            (std::map<std::string, double>{{"10.0.0.1:443", 99999.0}, {"10.0.0.2:443", 99999.0}}));
  EXPECT_TRUE(group.Cities[0].UdpRemoteIps.empty());
  EXPECT_EQ(group.Cities[1].UdpRemoteIps,
            (std::map<std::string, double>{{"10.0.1.1:1194", 99999.0}}));
  const ZIPEntry& single = (*list)[1];
  EXPECT_TRUE(single.Pings.empty());
  EXPECT_FALSE(single.LastPingCheck.has_value());
  EXPECT_EQ(single.TcpRemoteIps.size(), 2u);
}

TEST(ExtractRemoteIpsTest, TakesHostAndPortOfLinesWithAProtocolWord) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"remote 10.0.0.1 1194 udp", {"10.0.0.1:1194"}},
      {"remote 10.0.0.1 1194", {}},
      {"remote 2001:db8::1 1194 udp", {}},
      {"  remote host.example 443 tcp  \r", {"host.example:443"}},
      {"remote  10.0.0.1 1194 udp", {":10.0.0.1"}},
      {"remotes 10.0.0.1 1 udp", {}},
      {"# remote 10.0.0.1 1 udp", {}},
      {"\tremote\t10.0.0.1 1 udp", {}},
      {"remote a 1 udp\nremote b 2 tcp extra\nremote a 1 udp", {"a:1", "b:2", "a:1"}},
      {"", {}},
  };
  for (const auto& [text, addresses] : cases)
    EXPECT_EQ(extractRemoteIps(text), addresses) << '"' << text << '"';
}

TEST(ArchiveTest, RefusesWhatIsNoArchive) {
  std::string good = BuildZip({{"x_y_A.ovpn", "T"}});
  // Half of a good archive is refused because ZIP keeps its central directory at the end, so the
  // cut removes the list of members although the start is intact.
  for (const std::string& bytes : {std::string(), std::string("not a zip at all"),
                                   good.substr(0, good.size() / 2), std::string(4096, '\0')}) {
    EXPECT_FALSE(ReadArchive(bytes, "10.0.0.1").has_value()) << bytes.size();
  }
}

TEST(ArchiveTest, SkipsAMemberWhoseDataIsCorrupt) {
  LogCapture log;
  const std::string marker = "remote 10.9.9.9 443 tcp";
  // The third field leaves this member's text readable in the archive bytes, which the search
  // below depends on; a compressed member would hide the marker.
  std::string bytes = BuildZip({{"x_y_Bad.ovpn", marker, true}, {"x_y_Good.ovpn", "T"}});
  auto at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'R';  // the checksum no longer matches
  auto list = ReadArchive(bytes, "10.0.0.7");
  ASSERT_TRUE(list.has_value()) << list.error()->what();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Country, "Good");
  bool logged = false;
  for (const auto& e : log.Entries())
    logged =
        logged || (e.level == logger::Level::Error && LogCapture::FieldText(e, "ip") == "10.0.0.7");
  EXPECT_TRUE(logged);
}

TEST(ArchiveTest, BoundsWhatAnArchiveMayUnpackTo) {
  // A small archive that unpacks to far more than it weighs.
  std::string bomb = BuildZip({{"x_y_A.ovpn", std::string(4u << 20, '\0')}});
  // Checks the premise that 4 MiB of zeros pack into less than 64 KiB, so the size of the archive
  // itself stays far below the 1 MiB limit.
  ASSERT_LT(bomb.size(), 64u << 10);
  ArchiveLimits limits{.maxMembers = 100, .maxTotalBytes = 1u << 20};
  auto list = ReadArchive(bomb, "10.0.0.1", limits);
  ASSERT_FALSE(list.has_value());
  EXPECT_NE(std::string(list.error()->what()).find("unpacks to more than"), std::string::npos);

  // The total counts across members.
  std::vector<ZipMember> many;
  // Five members of 300 KiB make 1500 KiB. Each one alone fits the 1 MiB limit, but the sum does
  // not; it does fit the 2 MiB set afterwards.
  for (int i = 0; i < 5; ++i)
    many.push_back({"x_y_C" + std::to_string(i) + ".ovpn", std::string(300u << 10, 'a')});
  EXPECT_FALSE(ReadArchive(BuildZip(many), "10.0.0.1", limits).has_value());
  limits.maxTotalBytes = 2u << 20;
  EXPECT_TRUE(ReadArchive(BuildZip(many), "10.0.0.1", limits).has_value());

  // The size limit stays at 2 MiB, which these members were just shown to meet, so the refusal
  // comes from five members being more than four.
  limits.maxMembers = 4;
  auto crowded = ReadArchive(BuildZip(many), "10.0.0.1", limits);
  ASSERT_FALSE(crowded.has_value());
  EXPECT_NE(std::string(crowded.error()->what()).find("more than 4 members"), std::string::npos);
}

TEST(ZipEntryJsonTest, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  ZIPEntry bare;
  bare.Country = "X";
  // The dumped text is compared, so key order counts. Name, country, the flags, last_ping_checks
  // and config are written even when empty; city, ip, pings, cities and the remote maps are left
  // out.
  EXPECT_EQ(ToJson(bare).dump(),
            R"({"name":"","country":"X","tcp":false,"udp":false,"premium":false,)"
            R"("last_ping_checks":null,"config":{}})");
  ZIPEntry full;
  full.Name = "n";
  full.Country = "C";
  full.City = "c";
  full.TCP = true;
  full.IP = "1.2.3.4";
  full.Pings = {{"0.0.0.0", 25.5}};
  full.LastPingCheck = std::map<std::string, std::int64_t>{{"0.0.0.0", 1700000000}};
  full.Config.TCP = "t";
  full.Cities = {bare};
  full.TcpRemoteIps = {{"h:1", 99999.0}};
  full.UdpRemoteIps = {{"h:2", 1.5}};
  EXPECT_EQ(ToJson(full).dump(),
            R"({"name":"n","country":"C","city":"c","tcp":true,"udp":false,"premium":false,)"
            R"("ip":"1.2.3.4","pings":{"0.0.0.0":25.5},"last_ping_checks":{"0.0.0.0":1700000000},)"
            R"("config":{"tcp":"t"},"cities":[{"name":"","country":"X","tcp":false,"udp":false,)"
            R"("premium":false,"last_ping_checks":null,"config":{}}],)"
            R"("tcp_remote_ips":{"h:1":99999.0},"udp_remote_ips":{"h:2":1.5}})");
}

TEST(ZipEntryJsonTest, ReadsTheClientsListLenientlyButByType) {
  // Keys match whatever their case ("NAME", "IP", "TCP"), an unknown key is skipped with
  // everything under it, and the whole number 3 is accepted where a double is stored.
  auto list = EntriesFromJson(
      R"([{"NAME":"n","Country":"C","tcp":true,"IP":"9.9.9.9","last_ping_checks":{"0.0.0.0":5},)"
      R"("Config":{"TCP":"remote a 1 tcp"},"cities":[{"city":"x"}],"tcp_remote_ips":{"a:1":3},)"
      R"("unknown":{"deep":[1]}}])");
  ASSERT_TRUE(list.has_value()) << list.error()->what();
  ASSERT_EQ(list->size(), 1u);
  const ZIPEntry& e = (*list)[0];
  EXPECT_EQ(e.Name, "n");
  EXPECT_EQ(e.IP, "9.9.9.9");
  EXPECT_TRUE(e.TCP);
  EXPECT_EQ(e.LastPingCheck, (std::map<std::string, std::int64_t>{{"0.0.0.0", 5}}));
  EXPECT_EQ(e.Config.TCP, "remote a 1 tcp");
  ASSERT_EQ(e.Cities.size(), 1u);
  EXPECT_EQ(e.Cities[0].City, "x");
  EXPECT_EQ(e.TcpRemoteIps, (std::map<std::string, double>{{"a:1", 3.0}}));

  EXPECT_EQ(EntriesFromJson("[]").value().size(), 0u);
  // Leniency ends at types: a single object instead of a list, "yes" for a flag, a quoted number
  // for a ping, 1.5 for an integer time, an object for cities, a bare number as an entry, and text
  // that is cut off or empty are refused.
  for (const std::string bad :
       {R"({"name":"n"})", R"([{"tcp":"yes"}])", R"([{"pings":{"0.0.0.0":"1"}}])",
        R"([{"last_ping_checks":{"0.0.0.0":1.5}}])", R"([{"cities":{}}])", R"([1])", "[", ""}) {
    EXPECT_FALSE(EntriesFromJson(bad).has_value()) << bad;
  }
}

// Cities are read (and later probed and written out) by recursion: a list nested beyond the
// bound is refused, not walked until the stack runs out.
TEST(ZipEntryJsonTest, CitiesNestedBeyondTheBoundAreRefused) {
  // Each level opens one object and one array, and the outer list and the innermost entry add two
  // more, so the depth is 2 * levels + 2. Thirty levels give 62, inside the bound of 64;
  // thirty-two give 66.
  auto nested = [](std::size_t levels) {
    std::string text = "[";
    for (std::size_t i = 0; i < levels; ++i) text += R"({"cities":[)";
    text += R"({"city":"deepest"})";
    for (std::size_t i = 0; i < levels; ++i) text += "]}";
    return text + "]";
  };
  auto within = EntriesFromJson(nested(30));
  ASSERT_TRUE(within.has_value()) << within.error()->what();
  const ZIPEntry* e = &(*within)[0];
  for (int i = 0; i < 30; ++i) e = &e->Cities.at(0);
  EXPECT_EQ(e->City, "deepest");

  for (std::size_t levels : {32, 100000}) {
    auto refused = EntriesFromJson(nested(levels));
    ASSERT_FALSE(refused.has_value()) << levels;
    EXPECT_EQ(std::string(refused.error()->what()), "json: nested deeper than 64 levels");
  }
}

}  // namespace
}  // namespace vpnombrix::provider
