// The client's pure text work: the last lines of a log, its entries, the removal of secrets
// before a report leaves the machine, the order of the server list, and event lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctl/log_text.hpp"
#include "ctl/servers.hpp"
#include "ctl/state.hpp"

namespace vpnombrix::ctl {
namespace {

using Lines = std::vector<std::string>;

// A line break ends a line and does not start an empty one after it: "a\nb\nc\n" holds three
// lines, so a count of 2 gives "b" and "c". An empty line between two breaks is still a line and
// uses up one of the count.
TEST(CtlTextTest, LastLinesOfALog) {
  const struct {
    std::string text;
    // An upper limit, not a demand: asking for 5 lines of a three-line text gives those three, and
    // 0 gives none.
    std::size_t count;
    Lines expected;
  } cases[] = {
      {"", 3, {}},
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\nb\nc\n", 5, {"a", "b", "c"}},
      {"a\r\nb\r\n", 1, {"b"}},
      // A last line still being written counts.
      {"a\nb\npart", 2, {"b", "part"}},
      {"a\n\nb\n", 2, {"", "b"}},
      {"only\n", 0, {}},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the line breaks, so the failing case shows on one line of the test's
    // output.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(LastLines(c.text, c.count), c.expected);
  }
}

TEST(CtlTextTest, TheLastEntryOfAKind) {
  // The two lines at the end also contain "tor: Connecting" but are no entries, one for lack of a
  // time and one for the blank before its tag. Accepting either would change the answer below.
  const std::string log =
      "[2024-05-01 10:00:00][INFO] > tor: Connecting\n"
      "[2024-05-01 10:00:01] > Handler: /tor/stop\n"
      "[2024-05-01 10:00:02][INFO] > tor: Disconnecting\n"
      // An error's text on lines of its own is no entry, whatever it says.
      "[2024-05-01 10:00:03][ERRO] > main: failed | error=\"x\"\n"
      "tor: Connecting\n"
      "[2024-05-01 10:00:04] [INFO] > tor: Connecting (a malformed tag)\n";
  // With several prefixes the latest entry matching any of them wins, so the one of 10:00:02 hides
  // the one of 10:00:00.
  auto last = LastEntry(log, {"tor: Connecting", "tor: Disconnecting"});
  // ASSERT rather than EXPECT, since the next lines dereference the result and must not run when
  // it is empty.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->time, "2024-05-01 10:00:02");
  EXPECT_EQ(last->message, "tor: Disconnecting");
  // This entry has no level tag, yet it is found. The message keeps the prefix that was searched
  // for.
  auto handler = LastEntry(log, {"Handler: "});
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->message, "Handler: /tor/stop");
  EXPECT_FALSE(LastEntry(log, {"profile: "}));
}

// Two rules work together here: listed secrets vanish wherever they stand, and values in a URL's
// query vanish even when no list names them. The parameter names stay, and so does the "code=503"
// that follows the closing quote, as it is outside the query.
TEST(CtlTextTest, ReportsLoseSecretsAndQueryValues) {
  const std::string key = "Ab3" + std::string(61, 'k');
  // The second entry is the first 32 characters of the one before it. Replacing it first would
  // leave "<removed>1011" in the text and give away the longer secret's end.
  const std::vector<std::string> secrets = {key, "0088375838e21aa1f400abc5432db1e17396",
                                            "000102030405060708090a0b0c0d0e0f", "abc", ""};
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"key " + key + " twice " + key, "key <removed> twice <removed>"},
      // The longer secret holds the shorter one: it goes whole.
      {"cipher=0088375838e21aa1f400abc5432db1e17396 iv=000102030405060708090a0b0c0d0e0f",
       "cipher=<removed> iv=<removed>"},
      // Too short to be a secret: ordinary text stays.
      {"abc def", "abc def"},
      {R"(url="https://127.0.0.1:443/apiNew.php?code=Zm9v%2b&key=YmFy%2fX&method=cXV4" | code=503)",
       R"(url="https://127.0.0.1:443/apiNew.php?code=<removed>&key=<removed>&method=<removed>" | code=503)"},
      {"GET /events?key=abcdef HTTP/1.1", "GET /events?key=<removed> HTTP/1.1"},
      // A question mark that starts no query, and an empty value.
      {"what? a=b", "what? a=b"},
      {"x?flag=&y=1", "x?flag=&y=<removed>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Redact(c.text, secrets), c.expected);
  }
}

// Rank comes from "pings", not from "tcp_remote_ips": Austin stays among the unreachable although
// one of its addresses has 3.0, and Germany stays measured although its address has 99999.0. Both
// 9999.999999 and 99999.0 count as unreachable.
TEST(CtlTextTest, ServerRowsFastestFirstThenUnmeasuredThenUnreachable) {
  const auto list = nlohmann::json::parse(R"([
    {"country":"Austria","tcp":false,"udp":true,"config":{}},
    {"country":"Germany","tcp":true,"udp":true,"pings":{"0.0.0.0":25.5},
     "tcp_remote_ips":{"127.0.0.1:1":99999.0}},
    {"country":"DoubleVPN","tcp":true,"udp":false,"pings":{"0.0.0.0":99999.0}},
    {"country":"United States","name":"","tcp":false,"udp":false,"pings":{"0.0.0.0":3.0},
     "cities":[
       {"country":"United States","city":"Boston","tcp":true,"udp":false,
        "pings":{"0.0.0.0":9999.999999},"tcp_remote_ips":{"127.0.0.1:2":99999.0}},
       {"country":"United States","city":"Austin","tcp":true,"udp":false,
        "pings":{"0.0.0.0":9999.999999},"tcp_remote_ips":{"127.0.0.1:3":9999.999999,"127.0.0.1:4":3.0}},
       {"country":"United States","city":"New York","tcp":true,"udp":false,
        "pings":{"0.0.0.0":3.0},"tcp_remote_ips":{"127.0.0.1:5":99999.0}}]}
  ])");
  Lines names;
  for (const auto& row : ServerRows(list)) names.push_back(row.name + " | " + row.protocols);
  // The unreachable rows follow their names, not their numbers or their place in the input:
  // DoubleVPN with 99999.0 precedes Austin with 9999.999999, and Austin precedes Boston. The
  // United States entry gets no row of its own, only its cities do.
  EXPECT_EQ(names, (Lines{"United States / New York | tcp", "Germany | tcp udp", "Austria | udp",
                          "DoubleVPN | tcp", "United States / Austin | tcp",
                          "United States / Boston | tcp"}));
  // Counts the entries of "tcp_remote_ips" whatever their value, those of cities included: one
  // each for Germany, Boston and New York, and two for Austin.
  EXPECT_EQ(ProbedAddresses(list), 5u);
  // An object in place of the array gives no rows instead of an error.
  EXPECT_TRUE(ServerRows(nlohmann::json::object()).empty());
}

// The outer "id" never reaches the line; only the one inside "data" does, and where that is empty
// or absent the line says "tor". Error events leave out their status, null data leaves the bare
// type, and text that is not JSON passes through unchanged.
TEST(CtlTextTest, EventLines) {
  const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {R"({"id":"1","type":"state","data":"disconnected"})", "state disconnected"},
      {R"({"id":"1","type":"state","data":"connected","location":{"ip":"1.2.3.4","country":"DE"}})",
       "state connected (1.2.3.4 DE)"},
      {R"({"id":"","type":"location","data":{"ip":"127.0.0.77","country":"Germany"}})",
       "location 127.0.0.77 Germany"},
      {R"({"id":"1","type":"output","data":{"id":"myvpn","output":"TLS ok"}})",
       "output myvpn: TLS ok"},
      {R"({"id":"1","type":"output","data":{"id":"","output":"Bootstrapped 5%"}})",
       "output tor: Bootstrapped 5%"},
      {R"({"id":"1","type":"update","data":{"id":"myvpn","status":"connecting","protocol":""}})",
       "update myvpn connecting"},
      {R"({"id":"1","type":"update","data":{"status":"connected"}})", "update tor connected"},
      {R"({"id":"1","type":"timeout_error","data":{"status":"disconnected"}})",
       "timeout_error tor"},
      {R"({"id":"1","type":"auth_error","data":{"id":"myvpn","status":"connecting"}})",
       "auth_error myvpn"},
      {R"({"id":"1","type":"conattempt","data":3})", "conattempt 3"},
      {R"({"id":"1","type":"wakeup","data":null})", "wakeup"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(DescribeEvent(c.message), c.line);
  }
}

}  // namespace
}  // namespace vpnombrix::ctl
