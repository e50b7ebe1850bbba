// The API operations against a stand-in that answers per method: the parameters each sends,
// and the lenient decoding of the answers.
#include <gtest/gtest.h>

#include <limits>

#include "fixture.hpp"
#include "provider/decode.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/test_support.hpp"
#include "utils/text.hpp"

namespace vpnombrix::provider {
namespace {

using testing::LogCapture;
using testing::ProviderReply;
using testing::ProviderRequest;

// A stand-in that answers every request with the body set for the current test.
class OperationsTest : public ::testing::Test {
 protected:
  void answer(std::string body) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
  }
  // Gives an empty map when nothing has arrived yet, so an operation that sent no request shows up
  // as a failed comparison instead of a read past an empty list.
  std::map<std::string, std::string> lastParams() const {
    auto requests = stand_->Requests();
    return requests.empty() ? std::map<std::string, std::string>{} : requests.back().params;
  }

  LogCapture log_;
  std::mutex mutex_;
  std::string body_ = "{}";
  std::unique_ptr<testing::ProviderStandIn> stand_ =
      testing::StandIn([this](const ProviderRequest&) {
        std::lock_guard lock(mutex_);
        return ProviderReply{.body = body_};
      });
  std::shared_ptr<OmbrixAPI> client_ = testing::TestClient({stand_->Address()});
};

// Two rules show in the table. Text that is not an optional sign followed by digits gives 0, and a
// number outside 32 bits stops at the nearest limit: 2147483648 is one past the largest value and
// gives 2147483647. Blanks are not skipped, so " 1" gives 0, while leading zeros are harmless and
// "007" is read in decimal as 7.
TEST(TextToIntTest, AcceptsOnlyASignAndDigits) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const std::vector<std::pair<std::string, std::int32_t>> cases = {
      {"12", 12},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1.2", 0},
      {"abc", 0},
      {"+", 0},
      {"-", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"2147483647", kMax},
      {"2147483648", kMax},
      {"-2147483648", kMin},
      {"-2147483649", kMin},
      {"99999999999999999999999", kMax},
      {"-99999999999999999999", kMin}};
  for (const auto& [text, value] : cases) EXPECT_EQ(TextToInt(text), value) << '"' << text << '"';
}

TEST_F(OperationsTest, EachOperationSendsItsMethodAndValues) {
  // Values that go along with each operation below, whatever its method.
  const std::map<std::string, std::string> common = {{"key", testing::kClientKey},
                                                     {"version", "3.3.6"}};
  // Takes the map by value and adds the common pairs to that copy. insert() leaves existing names
  // alone, so a pair given by the case would win over a common one.
  auto with = [&](std::map<std::string, std::string> own) {
    own.insert(common.begin(), common.end());
    return own;
  };
  struct Case {
    std::function<void()> call;
    std::map<std::string, std::string> params;
  };
  // The results are thrown away because the default body "{}" does not suit each operation; what
  // counts here is the request. An empty code is still sent as an empty value rather than left
  // out, and GetPromoWindow uses the method "block".
  const std::vector<Case> cases = {
      {[&] { (void)client_->ServerIPs(); }, with({{"method", "allowedIp"}})},
      {[&] { (void)client_->ServerVersion("c1"); },
       with({{"method", "get"}, {"type", "version"}, {"code", "c1"}})},
      {[&] { (void)client_->Options(); }, with({{"method", "server-options"}})},
      {[&] { (void)client_->Location(); }, with({{"method", "whois"}})},
      {[&] { (void)client_->ServerNames(); }, with({{"method", "get"}, {"type", "servers"}})},
      {[&] { (void)client_->ZIPLink(stand_->Address(), "c2"); },
       with({{"method", "zip"}, {"code", "c2"}})},
      {[&] { (void)client_->GetTimezones(); }, with({{"method", "getTimezones"}})},
      {[&] { (void)client_->PortForwardingOn("c3"); }, with({{"method", "pf_on"}, {"code", "c3"}})},
      {[&] { (void)client_->PortForwardingOff(""); }, with({{"method", "pf_off"}, {"code", ""}})},
      {[&] { (void)client_->GetPromo("c4", "2"); },
       with({{"method", "promo"}, {"code", "c4"}, {"times", "2"}})},
      {[&] { (void)client_->GetPromoWindow("c5", "x y"); },
       with({{"method", "block"}, {"code", "c5"}, {"times", "x y"}})},
  };
  for (const auto& c : cases) {
    c.call();
    // The maps are compared whole, so an extra parameter fails the test just as a missing or wrong
    // one does.
    EXPECT_EQ(lastParams(), c.params) << c.params.at("method");
  }
}

// The answer is trimmed once and then split at commas, so the blank before the second address
// stays while the outer blank and the line end go. Splitting never gives an empty list: an empty
// or blank answer yields one empty text, and "a," yields "a" and an empty text.
TEST_F(OperationsTest, ServerIPsTrimsTheWholeAnswerButNotThePieces) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {" 10.0.0.1, 10.0.0.2,,10.0.0.3\r\n", {"10.0.0.1", " 10.0.0.2", "", "10.0.0.3"}},
      {"10.0.0.1", {"10.0.0.1"}},
      {"", {""}},
      {" \n", {""}},
      {"a,", {"a", ""}},
  };
  for (const auto& [body, pieces] : cases) {
    answer(body);
    auto ips = client_->ServerIPs();
    ASSERT_TRUE(ips.has_value());
    EXPECT_EQ(*ips, pieces) << '"' << body << '"';
  }
}

// Each address costs a text of its own, even an empty one: a list past the bound is refused
// before any of it is built.
TEST_F(OperationsTest, ServerIPsRefusesListsPastTheBound) {
  const std::size_t ok = kMaxServerIPs - 1;  // commas: one address more than commas
  // With the bound of 65536, 65535 commas make 65536 addresses and pass, 65536 commas make one too
  // many, and 1048576 commas are far beyond it.
  for (std::size_t commas : {ok, ok + 1, std::size_t{1} << 20}) {
    answer(" " + std::string(commas, ',') + "\n");
    auto ips = client_->ServerIPs();
    if (commas == ok) {
      // What follows << is evaluated only when the check fails, so error() is not touched on a
      // successful result.
      ASSERT_TRUE(ips.has_value()) << ips.error()->what();
      EXPECT_EQ(ips->size(), kMaxServerIPs);
      continue;
    }
    ASSERT_FALSE(ips.has_value()) << commas;
    EXPECT_EQ(std::string(ips.error()->what()),
              "OmbrixAPI: the server address list holds more than 65536 addresses");
  }
  // One line for each of the two refused lists, and none for the list that just fits.
  EXPECT_EQ(log_.With("OmbrixAPI: ServerIPs refused").size(), 2u);
}

// Answers are read into documents that keep the members' order (the letter-case matching
// takes the last match). The reader must give the very document the JSON library's own
// reader gives, repeated keys and all, only without its cost per key.
TEST(DecodeParseTest, GivesTheLibrarysDocument) {
  // Builds an object that is still open and ends in a comma. The last entry of the table closes it
  // and repeats k0 and k2999, the first and the last member, so repeated keys are also checked
  // across thousands of members.
  std::string wide = "{";
  for (int i = 0; i < 3000; ++i)
    wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::vector<std::string> texts = {
      "null",
      "1",
      "-2.5e3",
      R"("text")",
      "[]",
      "{}",
      "[{},[],null]",
      R"({"b":1,"a":2,"c":3})",
      // A repeated key keeps its first place and takes its last value, in small objects and in
      // objects large enough to be sorted, also when the values are lists or objects.
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"b":2,"a":[3],"a":{"y":4}})",
      R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k3":33,"k10":10})",
      R"({"k9":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k1":11,"k9":99})",
      R"([{"z":1,"z":2},{"inner":{"q":1,"r":2,"q":3}},{"Ip":"a","IP":"b","ip":"c"}])",
      R"({"\u00fc":1,"\u00c3\u00bc":2,"":3,"":4})",
      wide + R"("k0":"again","k2999":"last"})",
  };
  for (const auto& text : texts) {
    // An ordered_json prints its members in their stored order, so equal dumps prove equal order
    // as well as equal values. For {"a":1,"b":2,"a":3} both sides must print {"a":3,"b":2}.
    EXPECT_EQ(decode::Parse(text).dump(), nlohmann::ordered_json::parse(text).dump())
        << text.substr(0, 200);
  }
}

TEST(DecodeParseTest, FailsWithTheLibrarysTextCutToTheLogsShare) {
  // Most of these break the grammar. "1e999" is well formed but too large for a double, which the
  // library reports with another exception type, so the catch below names the common base class.
  for (const std::string text : {"", "{", R"({"a":})", "[1,]", "tru", R"({"a":1} x)", "1e999"}) {
    std::string library;
    try {
      auto read = nlohmann::ordered_json::parse(text);
      // Guards the table itself: a text the library accepts would leave nothing to compare with.
      ADD_FAILURE() << text << " was read by the library: " << read.dump();
    } catch (const nlohmann::ordered_json::exception& e) {
      library = e.what();
    }
    try {
      (void)decode::Parse(text);
      ADD_FAILURE() << text << " was read";
    } catch (const decode::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), "json: " + library) << text;
    }
  }
  // The library quotes what it read last, here the whole of an unfinished text.
  const std::string unfinished = "\"" + std::string(utils::kMaxLoggedOutsideText * 2, 'a');
  // The text is an opening quote and twice the logged limit in letters, so the library's message,
  // which quotes it, is sure to need cutting.
  try {
    (void)decode::Parse(unfinished);
    ADD_FAILURE() << "an unfinished text was read";
  } catch (const decode::DecodeError& e) {
    const std::string what = e.what();
    // The 100 bytes leave room for the words around the cut quotation, such as the prefix and the
    // note on the bytes left out.
    EXPECT_LT(what.size(), utils::kMaxLoggedOutsideText + 100);
    EXPECT_TRUE(what.starts_with("json: [json.exception.parse_error.101]")) << what.substr(0, 200);
    EXPECT_NE(what.find(" more bytes left out]"), std::string::npos);
  }
}

// A text goes through the lenient integer reading, so "1.2" and "abc" give 0, and a missing or
// null member gives 0 too. A member of another type, a list at the top or text after the object is
// an error.
TEST_F(OperationsTest, ServerVersionDecodesATextMemberOnly) {
  struct Case {
    std::string body;
    std::optional<std::int32_t> version;  // nothing: a decoding error
  };
  // The two entries with both spellings differ in order but both expect 4: the member spelled
  // exactly "version" wins over "Version", whether it comes before or after.
  for (const Case& c :
       {Case{R"({"version":"12"})", 12}, Case{R"({"version":"1.2"})", 0},
        Case{R"({"version":"abc"})", 0}, Case{R"({"VERSION":"7"})", 7},
        Case{R"({"Version":"3","version":"4"})", 4}, Case{R"({"version":"4","Version":"3"})", 4},
        Case{R"({"other":1})", 0}, Case{R"({"version":null})", 0},
        Case{R"({"version":12})", std::nullopt}, Case{R"({"version":true})", std::nullopt},
        Case{R"([{"version":"1"}])", std::nullopt},
        Case{R"({"version":"1"} trailing)", std::nullopt}}) {
    answer(c.body);
    auto version = client_->ServerVersion("");
    if (c.version) {
      ASSERT_TRUE(version.has_value()) << c.body << ": " << version.error()->what();
      EXPECT_EQ(*version, *c.version) << c.body;
    } else {
      EXPECT_FALSE(version.has_value()) << c.body;
    }
  }
}

TEST_F(OperationsTest, LocationMatchesMembersWithoutRegardToCase) {
  // The names come in mixed letter case, and "extra" belongs to no member of the result, so it
  // must be passed over without an error.
  answer(R"({"GREEN":true,"IP":"10.1.2.3","Ipv6":"::1","iso":"DE","COUNTRY":"Germany",)"
         R"("Country_Res":"Berlin","country_flag":"de.png","extra":[1]})");
  auto whois = client_->Location();
  ASSERT_TRUE(whois.has_value()) << whois.error()->what();
  // The result is printed under its own lower-case names and in its own order, whatever spelling
  // the answer used.
  EXPECT_EQ(ToJson(*whois).dump(),
            R"({"green":true,"ip":"10.1.2.3","ipv6":"::1","iso":"DE","country":"Germany",)"
            R"("country_res":"Berlin","country_flag":"de.png"})");
  // A text is not turned into a truth value, so the whole answer fails.
  answer(R"({"green":"yes"})");
  EXPECT_FALSE(client_->Location().has_value());
}

TEST_F(OperationsTest, PromotionTextsBecomeIntegers) {
  // Members missing from the answer keep 0 or an empty text, and "abc" becomes 0 instead of an
  // error.
  answer(R"({"id":"7","times":"abc"})");
  auto promo = client_->GetPromo("", "");
  ASSERT_TRUE(promo.has_value()) << promo.error()->what();
  EXPECT_EQ(ToJson(*promo).dump(),
            R"({"id":7,"url":"","times":0,"random":0,"random_from":0,"random_to":0,)"
            R"("timeout":0,"afterStarts":0,"afterConnects":0,"afterDays":0,"onStart":0,)"
            R"("onConnect":0,"onClose":0})");

  // GetPromoWindow gives the same result type as GetPromo. 99999999999 does not fit into 32 bits
  // and stops at the largest value, while the signs in "-3" and "+4" are accepted.
  answer(R"({"ID":"1","url":"http://x","random_from":"-3","AFTERDAYS":"99999999999",)"
         R"("onClose":"+4"})");
  promo = client_->GetPromoWindow("", "");
  ASSERT_TRUE(promo.has_value());
  EXPECT_EQ(promo->ID, 1);
  EXPECT_EQ(promo->URL, "http://x");
  EXPECT_EQ(promo->RandomFrom, -3);
  EXPECT_EQ(promo->AfterDays, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(promo->OnClose, 4);
  // The block operation logs its raw answer under wording of its own. This body is short, so it
  // appears in full.
  EXPECT_EQ(log_.With("OmbrixAPI: promo block raw = " + body_).size(), 1u);

  // A huge answer shows in the raw line with its first 64 KiB only.
  const std::string padding(utils::kMaxLoggedOutsideText, ' ');
  // Blanks between members are legal JSON, so the answer still decodes although it is longer than
  // the logged limit.
  answer(R"({"id":"5")" + padding + "}");
  ASSERT_TRUE(client_->GetPromo("", "").has_value());
  const std::string shown = utils::OutsideExcerpt(body_);
  // Makes sure the excerpt was really shortened; otherwise the next check would also pass for an
  // uncut line.
  EXPECT_NE(shown, body_);
  EXPECT_EQ(log_.With("OmbrixAPI: promo raw = " + shown).size(), 1u);

  // Leniency covers the content of a text, not its type: "7" is read as 7, but the bare number 7
  // is refused.
  answer(R"({"id":7})");
  EXPECT_FALSE(client_->GetPromo("", "").has_value());
}

TEST_F(OperationsTest, OptionsNeverFails) {
  answer(R"({"ports":["443","1194"],"protocols":[]})");
  EXPECT_EQ(client_->Options(), (std::map<std::string, std::vector<std::string>>{
                                    {"ports", {"443", "1194"}}, {"protocols", {}}}));
  // One body has the wrong type at the top, the other a number inside a list. Both come back as an
  // empty map, so the log is the one place where the caller's empty result can be told from a
  // provider with no options.
  for (const std::string body : {R"(["not","an","object"])", R"({"ports":[1]})"}) {
    answer(body);
    EXPECT_TRUE(client_->Options().empty()) << body;
  }
  EXPECT_EQ(log_.With("Options JSON decoding error").size(), 2u);

  // Nothing listens at this address, so the request itself fails. That is logged with other words
  // than a decoding failure.
  testing::ClosedPort closed;
  auto unreachable = testing::TestClient({closed.Address()});
  EXPECT_TRUE(unreachable->Options().empty());
  EXPECT_EQ(log_.With("Options JSON gettings error").size(), 1u);
}

TEST_F(OperationsTest, ListsAndDictionariesDecodeStrictlyByType) {
  answer(R"(["de","nl"])");
  EXPECT_EQ(client_->ServerNames().value(), (std::vector<std::string>{"de", "nl"}));
  // One element of the wrong type spoils the whole list; it is not skipped and "de" is not
  // returned alone.
  answer(R"(["de",1])");
  EXPECT_FALSE(client_->ServerNames().has_value());

  answer(R"({"Europe/Berlin":"W. Europe Standard Time"})");
  EXPECT_EQ(client_->GetTimezones().value(),
            (std::map<std::string, std::string>{{"Europe/Berlin", "W. Europe Standard Time"}}));
  answer(R"({"Europe/Berlin":1})");
  EXPECT_FALSE(client_->GetTimezones().has_value());

  answer(R"({"port":51820,"status":"on","nested":{"a":[true]}})");
  auto pf = client_->PortForwardingOn("c");
  ASSERT_TRUE(pf.has_value());
  // The members come back sorted by name, not in the order they were sent, where "port" came
  // first.
  EXPECT_EQ(pf->dump(), R"({"nested":{"a":[true]},"port":51820,"status":"on"})");
  // Any object is accepted for port forwarding, but an empty list is not an object.
  answer("[]");
  EXPECT_FALSE(client_->PortForwardingOff("c").has_value());
}

// What walks, copies or prints a document recurses once per level: an answer nested beyond the
// bound is refused before it is parsed, instead of exhausting the stack.
TEST_F(OperationsTest, AnswersNestedBeyondTheBoundAreRefused) {
  // Wraps levels - 1 objects around an innermost one that holds the port: nested(2) gives
  // {"a":{"port":1}}. The argument must be at least 1, since levels - 1 is unsigned.
  auto nested = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
    text += R"({"port":1})";
    return text + std::string(levels - 1, '}');
  };
  // 64 levels are the last depth accepted and 65 the first refused.
  answer(nested(64));
  EXPECT_TRUE(client_->PortForwardingOn("c").has_value());
  answer(nested(65));
  auto refused = client_->PortForwardingOn("c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::string(refused.error()->what()), "json: nested deeper than 64 levels");
  answer(nested(200000));
  EXPECT_FALSE(client_->PortForwardingOn("c").has_value());
  // Brackets inside texts are no nesting.
  answer(R"({"status":")" + std::string(1000, '[') + R"("})");
  EXPECT_TRUE(client_->PortForwardingOn("c").has_value());
}

TEST_F(OperationsTest, ZipLinkDecodingFailureIsLoggedAndReturned) {
  answer(R"({"zip":"https://x/cfg.zip","RESULT":"ok"})");
  auto link = client_->ZIPLink(stand_->Address(), "c");
  ASSERT_TRUE(link.has_value()) << link.error()->what();
  EXPECT_EQ(link->ZIP, "https://x/cfg.zip");
  EXPECT_EQ(link->Result, "ok");

  // A list in place of the link is a decoding error, which must both reach the caller and appear
  // in the log.
  answer(R"({"zip":["not a text"]})");
  link = client_->ZIPLink(stand_->Address(), "c");
  ASSERT_FALSE(link.has_value());
  bool logged = false;
  // The whole message is compared, not a part of it: "ZiplinkError" is followed directly by the
  // error text, with no separator.
  for (const auto& m : log_.Messages())
    logged = logged || m == std::string("ZiplinkError") + link.error()->what();
  EXPECT_TRUE(logged);
}

TEST_F(OperationsTest, TransportFailuresCarryTheTransportText) {
  testing::ClosedPort closed;
  auto unreachable = testing::TestClient({closed.Address()});
  // Operations that pick the address themselves report one text, while ZIPLink, which is told its
  // address, reports another. Callers can show either one as it stands.
  EXPECT_STREQ(unreachable->Location().error()->what(), kRequestsFailed);
  EXPECT_STREQ(unreachable->ServerIPs().error()->what(), kRequestsFailed);
  EXPECT_STREQ(unreachable->ZIPLink(unreachable->Addresses()[0], "").error()->what(), kDoAllFailed);
}

}  // namespace
}  // namespace vpnombrix::provider
