// The router, its middlewares, the answer kinds and the access gate, driven with requests built
// in memory.
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "http/access.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::http {
namespace {

using testing::LogCapture;

// Passes through the same Request type that the server parses into, so no socket is needed. The
// version 11 is how Beast writes HTTP/1.1.
Context makeContext(const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req{http::string_to_verb(method), target, 11};
  // Beast maps a method name it does not know to verb::unknown, which loses the text, so the
  // original name is stored separately.
  if (req.method() == http::verb::unknown) req.method_string(method);
  // set() replaces an earlier field of the same name, so a header listed twice reaches the context
  // with its last value only.
  for (auto& [name, value] : headers) req.set(name, value);
  return Context(std::move(req));
}

// Recovery is added first and so wraps Errors. Each handler answers with the method and path it
// was registered under, not those of the request, so the body tells which route matched.
Router routerWith(std::vector<std::pair<std::string, std::string>> routes) {
  Router router;
  router.Use(Recovery());
  router.Use(Errors());
  for (auto& [method, path] : routes) {
    // The handler copies method and path because routes is a parameter that is gone once the
    // router is returned; references to its strings would dangle.
    router.Handle(method, path,
                  [method, path](Context& ctx) { ctx.String(200, method + " " + path); });
  }
  return router;
}

// The name comes from the NamedCase base and is the first initializer of each case; it becomes the
// suffix of the test's name.
struct MatchCase : testing::NamedCase<MatchCase> {
  std::string method;
  std::string target;
  int status;
  std::string body;
};

class RouterMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RouterMatchTest, MatchesExactPathsAndMethodsOnly) {
  Router router = routerWith({{"GET", "/killswitch/status"},
                              {"POST", "/wakeup"},
                              {"GET", "/ping"},
                              {"DELETE", "/vpn/stop"}});
  const auto& c = GetParam();
  Context ctx = makeContext(c.method, c.target);
  router.Serve(ctx);
  EXPECT_EQ(ctx.StatusCode(), c.status);
  EXPECT_EQ(ctx.ResponseBody(), c.body);
  // The router's own 404 has the bare type, while ctx.String adds "; charset=utf-8", so this check
  // also shows that no handler made the answer.
  if (c.status == 404) {
    EXPECT_EQ(ctx.ContentType(), std::optional<std::string>("text/plain"));
  }
}

// The query is cut off and escapes are decoded before matching: "/p%69ng" becomes "/ping", as %69
// is 'i'. Case, a trailing slash and a partial path all count as differences. A known path under
// another method gets 404 rather than 405, and HEAD does not fall back to the GET route.
INSTANTIATE_TEST_SUITE_P(
    Paths, RouterMatchTest,
    ::testing::Values(MatchCase{"Exact", "GET", "/killswitch/status", 200,
                                "GET /killswitch/status"},
                      MatchCase{"WithQuery", "GET", "/ping?x=1", 200, "GET /ping"},
                      MatchCase{"EscapedPath", "GET", "/p%69ng", 200, "GET /ping"},
                      MatchCase{"Delete", "DELETE", "/vpn/stop", 200, "DELETE /vpn/stop"},
                      MatchCase{"Capitals", "GET", "/KILLSWITCH/STATUS", 404, kNotFoundText},
                      MatchCase{"TrailingSlash", "GET", "/ping/", 404, kNotFoundText},
                      MatchCase{"Prefix", "GET", "/killswitch", 404, kNotFoundText},
                      MatchCase{"OtherMethod", "POST", "/ping", 404, kNotFoundText},
                      MatchCase{"Head", "HEAD", "/ping", 404, kNotFoundText},
                      MatchCase{"Unknown", "GET", "/nothing", 404, kNotFoundText},
                      MatchCase{"Root", "GET", "/", 404, kNotFoundText}),
    [](const auto& paramInfo) { return paramInfo.param.name; });

// A route's identity is method plus path, so GET and POST may share "/a". The refused third
// registration must leave the list of routes as it was.
TEST(RouterTest, RegisteringARouteTwiceIsRefused) {
  Router router;
  router.GET("/a", [](Context&) {});
  router.POST("/a", [](Context&) {});
  EXPECT_THROW(router.GET("/a", [](Context&) {}), std::logic_error);
  EXPECT_EQ(router.Routes(), (std::vector<std::string>{"GET /a", "POST /a"}));
}

// Routes are registered before any group exists, so this also checks that groups added later apply
// to routes already there.
TEST(RouterTest, PlansEachRouteInTheLaneOfItsLongestGroupPrefix) {
  Router router = routerWith({{"GET", "/ping"},
                              {"GET", "/tor/start"},
                              {"GET", "/tor/page"},
                              {"GET", "/tor/pages"},
                              {"GET", "/ombrix/zip"},
                              {"GET", "/ombrixes"}});
  router.GET(
      "/ombrix/check", [](Context&) {}, Dispatch::Quick);
  router.POST(
      "/ombrix/pinger", [](Context&) {}, BodyFailure::Handler);
  // Without groups every route shares one lane of the pool.
  EXPECT_TRUE(router.Lanes().empty());
  EXPECT_EQ(router.Plan(makeContext("GET", "/ombrix/zip")).lane, 0u);

  // OtherRoutes sets the limits of lane 0, and each Group call takes the next number: "/tor" is 1,
  // "/tor/page" is 2 and "/ombrix" is 3. The expected lanes below depend on this order of calls.
  router.OtherRoutes({.running = 3, .waiting = 30});
  router.Group("/tor", {.running = 1, .waiting = 10});
  router.Group("/tor/page", {.running = 2, .waiting = 20});
  router.Group("/ombrix", {.running = 4, .waiting = 40});
  // A prefix can be grouped only once. The count of four lanes below, one for other routes and
  // three for groups, shows that the refused call added none.
  EXPECT_THROW(router.Group("/tor", {}), std::logic_error);
  auto lanes = router.Lanes();
  ASSERT_EQ(lanes.size(), 4u);
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    // Every waiting limit was set to ten times its running limit, so a limit that landed in the
    // wrong lane shows up here; lane 2, for instance, must have 2 and 20.
    EXPECT_EQ(lanes[i].running, std::vector<std::size_t>({3, 1, 2, 4})[i]) << i;
    EXPECT_EQ(lanes[i].waiting, lanes[i].running * 10) << i;
  }

  struct Case {
    std::string method;
    std::string target;
    RequestPlan plan;
  };
  // Prefixes match whole path segments. "/tor/page?url=x" fits both "/tor" and "/tor/page" and
  // takes the longer one, lane 2. "/tor/pages" merely begins with the same letters and stays in
  // lane 1, and "/ombrixes" falls back to lane 0 in the same way. A quick route still reports its
  // group's lane.
  for (const auto& c : {
           Case{"GET", "/ping", {.lane = 0}},
           Case{"GET", "/tor/start", {.lane = 1}},
           Case{"GET", "/tor/page?url=x", {.lane = 2}},
           Case{"GET", "/tor/pages", {.lane = 1}},
           Case{"GET", "/ombrix/zip", {.lane = 3}},
           Case{"GET", "/ombrixes", {.lane = 0}},
           Case{"GET", "/ombrix/check", {.quick = true, .lane = 3}},
           Case{"POST", "/ombrix/pinger", {.lane = 3, .takesBodyFailure = true}},
           // No route: the 404 answer needs no task.
           Case{"GET", "/ombrix/nothing", {.quick = true}},
           Case{"POST", "/ping", {.quick = true}},
       }) {
    RequestPlan plan = router.Plan(makeContext(c.method, c.target));
    EXPECT_EQ(plan.quick, c.plan.quick) << c.method << " " << c.target;
    EXPECT_EQ(plan.lane, c.plan.lane) << c.method << " " << c.target;
    EXPECT_EQ(plan.takesBodyFailure, c.plan.takesBodyFailure) << c.method << " " << c.target;
  }
}

// The gate sees the context before any route lookup, so a refused request gets the same 401
// whether or not its path exists.
TEST(RouterTest, TheGateRunsBeforeRoutingAndAnswersUnauthorized) {
  Router router = routerWith({{"GET", "/ping"}});
  bool handlerRan = false;
  router.GET("/secret", [&](Context&) { handlerRan = true; });
  router.SetGate([](const Context& ctx) { return ctx.Header("X-Let-In") == "yes"; });
  for (std::string target : {"/secret", "/unknown"}) {
    Context refused = makeContext("GET", target);
    router.Serve(refused);
    EXPECT_EQ(refused.StatusCode(), 401) << target;
    EXPECT_EQ(refused.ResponseBody(), R"({"error":"unauthorized","status":"error"})");
    EXPECT_EQ(refused.ContentType(), std::optional<std::string>(kJsonType));
  }
  // This must come before the admitted request, which sets the same flag.
  EXPECT_FALSE(handlerRan);
  Context admitted = makeContext("GET", "/secret", {{"X-Let-In", "yes"}});
  router.Serve(admitted);
  EXPECT_TRUE(handlerRan);
}

// Code before next() runs on the way in and code after it on the way out, so the first middleware
// added is both the first and the last entry in the trace.
TEST(RouterTest, MiddlewaresRunOutermostFirstAroundTheHandler) {
  Router router;
  std::vector<std::string> trace;
  router.Use([&](Context&, const std::function<void()>& next) {
    trace.push_back("outer in");
    next();
    trace.push_back("outer out");
  });
  router.Use([&](Context&, const std::function<void()>& next) {
    trace.push_back("inner in");
    next();
    trace.push_back("inner out");
  });
  router.GET("/x", [&](Context&) { trace.push_back("handler"); });
  Context ctx = makeContext("GET", "/x");
  router.Serve(ctx);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer in", "inner in", "handler", "inner out",
                                             "outer out"}));
}

// With writeFirst the handler answers before it throws, and that answer must survive; without it
// the fault itself decides the status.
struct FaultCase : testing::NamedCase<FaultCase> {
  bool writeFirst;
  int status;
  std::string body;
};

class RecoveryTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RecoveryTest, AFaultIsLoggedAndAnsweredUnlessAlreadyAnswered) {
  LogCapture log;
  Router router;
  router.Use(Recovery());
  router.Use(Errors());
  router.GET("/fault", [&](Context& ctx) {
    // Gives Errors something it could log. Without an attached error, the check at the end that it
    // logged nothing would pass whatever the order of the middlewares.
    ctx.Error(errortypes::PlainCause("attached before the fault"));
    if (GetParam().writeFirst) ctx.JSON(200, nlohmann::json{{"status", "ok"}});
    throw std::runtime_error("boom in handler");
  });
  Context ctx = makeContext("GET", "/fault");
  EXPECT_NO_THROW(router.Serve(ctx));
  EXPECT_EQ(ctx.StatusCode(), GetParam().status);
  EXPECT_EQ(ctx.ResponseBody(), GetParam().body);
  auto panics = log.With("handlers: Handler panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].level, logger::Level::Error);
  // The field holds the message followed by a stack trace, so only its start can be compared
  // exactly.
  std::string error = LogCapture::FieldText(panics[0], "error");
  EXPECT_TRUE(error.starts_with("boom in handler")) << error;
  EXPECT_NE(error.find("ORIGINAL STACK TRACE:"), std::string::npos);
  // The fault unwound past Errors, which therefore logged nothing.
  EXPECT_TRUE(log.With("handlers: Handler error").empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, RecoveryTest,
                         ::testing::Values(FaultCase{"BeforeWriting", false, 500, ""},
                                           FaultCase{"AfterWriting", true, 200,
                                                     R"({"status":"ok"})"}),
                         [](const auto& paramInfo) { return paramInfo.param.name; });

// Error and AbortWithError add to the same list, which Errors logs one line per entry once the
// handler has returned. AbortWithError also sets the status but writes no body.
TEST(ErrorsTest, LogsEveryAttachedErrorInOrderAfterTheHandler) {
  LogCapture log;
  Router router;
  router.Use(Recovery());
  router.Use(Errors());
  router.GET("/abort", [](Context& ctx) {
    ctx.Error(errortypes::PlainCause("first"));
    ctx.AbortWithError(500, errortypes::PlainCause("second"));
  });
  Context ctx = makeContext("GET", "/abort");
  router.Serve(ctx);
  EXPECT_EQ(ctx.StatusCode(), 500);
  EXPECT_EQ(ctx.ResponseBody(), "");
  auto errors = log.With("handlers: Handler error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(LogCapture::FieldText(errors[0], "error"), "first");
  EXPECT_EQ(LogCapture::FieldText(errors[1], "error"), "second");
}

TEST(AnswerKindsTest, EachKindSetsItsContentTypeAndBody) {
  Context json = makeContext("GET", "/");
  // nlohmann::json sorts its keys, at each level, so the body comes out as data, error, status and
  // "a" before "b", whatever order they are given in.
  json.JSON(200, nlohmann::json{{"status", "ok"}, {"data", {{"b", 1}, {"a", 2}}}, {"error", "e"}});
  EXPECT_EQ(json.ResponseBody(), R"({"data":{"a":2,"b":1},"error":"e","status":"ok"})");
  EXPECT_EQ(json.ContentType(), std::optional<std::string>("application/json; charset=utf-8"));

  Context record = makeContext("GET", "/");
  // ordered_json keeps the order of insertion instead, so status stays ahead of data, and a null
  // value is written rather than dropped.
  nlohmann::ordered_json ordered;
  ordered["status"] = "ok";
  ordered["data"] = nullptr;
  record.JSON(500, ordered);
  EXPECT_EQ(record.ResponseBody(), R"({"status":"ok","data":null})");
  EXPECT_EQ(record.StatusCode(), 500);

  Context text = makeContext("GET", "/");
  text.String(404, "");
  EXPECT_EQ(text.ContentType(), std::optional<std::string>("text/plain; charset=utf-8"));
  EXPECT_EQ(text.StatusCode(), 404);

  Context raw = makeContext("GET", "/");
  // The explicit length of 3 keeps the null byte; built from the literal alone, the string would
  // end after "a".
  raw.Data(200, kRawTextType, std::string("a\0b", 3));
  EXPECT_EQ(raw.ResponseBody(), std::string("a\0b", 3));
  EXPECT_EQ(raw.ContentType(), std::optional<std::string>("text/plain"));

  Context stream = makeContext("GET", "/");
  int chunks = 0;
  // With no connection behind the context, the pieces gather in the response body. The producer
  // fills chunk and returns true, or returns false to end: calls one to three give <0>, <1> and
  // <2>, and the fourth finds chunks at 3 and stops.
  stream.Stream(200, "text/html", std::nullopt,
                [&](std::string& chunk) -> errortypes::Result<bool> {
                  if (chunks == 3) return false;
                  chunk = "<" + std::to_string(chunks++) + ">";
                  return true;
                });
  EXPECT_EQ(stream.ResponseBody(), "<0><1><2>");
  EXPECT_EQ(stream.ContentType(), std::optional<std::string>("text/html"));

  // An untouched context already reports 200, so the status alone does not show that a handler
  // answered; Written does.
  Context nothing = makeContext("GET", "/");
  EXPECT_EQ(nothing.StatusCode(), 200);
  EXPECT_FALSE(nothing.ContentType());
  EXPECT_FALSE(nothing.Written());
}

// A value of nullopt means that the key is absent, which differs from a key that is present with
// an empty value.
struct QueryCase {
  std::string target;
  std::string key;
  std::optional<std::string> value;
};

class QueryTest : public ::testing::TestWithParam<QueryCase> {};

// Query returns an empty string both for a missing key and for an empty value; only HasQuery tells
// them apart, so both are checked.
TEST_P(QueryTest, ReadsTheFirstDecodedValue) {
  Context ctx = makeContext("GET", GetParam().target);
  EXPECT_EQ(ctx.HasQuery(GetParam().key), GetParam().value.has_value());
  EXPECT_EQ(ctx.Query(GetParam().key), GetParam().value.value_or(""));
}

// A plus sign and %20 both decode to a space, and the first of two equal keys wins. The malformed
// escape in "bad=%zz" must not stop the later "state" from being read.
INSTANTIATE_TEST_SUITE_P(
    Queries, QueryTest,
    ::testing::Values(QueryCase{"/s?state=connected", "state", "connected"},
                      QueryCase{"/s?a=1&state=dis%20connected", "state", "dis connected"},
                      QueryCase{"/s?state=a+b", "state", "a b"},
                      QueryCase{"/s?state=one&state=two", "state", "one"},
                      QueryCase{"/s?state=", "state", ""}, QueryCase{"/s?state", "state", ""},
                      QueryCase{"/s?other=1", "state", std::nullopt},
                      QueryCase{"/s", "state", std::nullopt},
                      QueryCase{"/s?path=C%3A%5Cx%5Cy", "path", "C:\\x\\y"},
                      QueryCase{"/s?bad=%zz&state=ok", "state", "ok"}));

class AccessTest : public ::testing::Test {
 protected:
  // Runs after the fixture's members are built, so the machine directory variable already points
  // at the temporary directory when the key is set up.
  void SetUp() override { ASSERT_TRUE(auth::Init(utils::Locations::Make(false))); }
  testing::TempDir machine_;
  // Must stay declared after machine_, whose path it reads while being constructed. Members are
  // destroyed in reverse, so this guard goes before the directory does.
  testing::ScopedEnv machineEnv_{"VPNOMBRIX_MACHINE_DIR", machine_.Path().string()};
};

TEST_F(AccessTest, OnlyTheCurrentKeyInTheRightPlaceIsAccepted) {
  const std::string key = auth::Key();
  ASSERT_EQ(key.size(), 64u);
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool admitted;
  };
  std::string wrong = key;
  // Changes only the last character, picking 'b' when it is already 'a', so the wrong key always
  // differs yet keeps the full 64 characters.
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  // The scheme name ignores case and spaces around the key are tolerated, but the key must match
  // in full: 63 or 65 characters fail. A key in the query counts for "/events" only, where the
  // header works as well; the same query on "/ping" is refused.
  const std::vector<Case> cases = {
      {"/ping", {{"Authorization", "Bearer " + key}}, true},
      {"/ping", {{"Authorization", "bearer  " + key + " "}}, true},
      {"/ping", {}, false},
      {"/ping", {{"Authorization", "Bearer " + wrong}}, false},
      {"/ping", {{"Authorization", "Bearer " + key.substr(1)}}, false},
      {"/ping", {{"Authorization", "Bearer " + key + "x"}}, false},
      {"/ping", {{"Authorization", "Basic " + key}}, false},
      {"/ping", {{"Authorization", key}}, false},
      {"/ping", {{"Authorization", "Bearer "}}, false},
      {"/ping?key=" + key, {}, false},
      {"/events?key=" + key, {}, true},
      {"/events?key=" + wrong, {}, false},
      {"/events", {{"Authorization", "Bearer " + key}}, true},
  };
  for (const auto& c : cases) {
    Context ctx = makeContext("GET", c.target, c.headers);
    EXPECT_EQ(Authorized(ctx), c.admitted)
        << c.target << (c.headers.empty() ? "" : " " + c.headers[0].second);
  }
}

}  // namespace
}  // namespace vpnombrix::http
