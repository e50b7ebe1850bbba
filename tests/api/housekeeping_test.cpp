// The housekeeping routes as registered by Register, served through the router in memory with
// the access key, temporary ProgramData, temporary directory and fake tools.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <thread>

#include "auth/auth.hpp"
#include "event/event.hpp"
#include "api/register.hpp"
#include "api/services_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::api {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ReadFile;
using testing::WriteFile;

// Member order matters here: the temporary folders come first, then the environment overrides that
// name them, then the log capture, and the services last. Locations::Make therefore runs with the
// overrides in place, and destruction in reverse order ends the services before the folders and
// variables go.
class HousekeepingTest : public ::testing::Test {
 protected:
  // The key must exist before the first request, because serve() reads it from auth::Key(). A
  // failed Init ends the set-up through ASSERT_TRUE, and the test body is then not run.
  void SetUp() override {
    ASSERT_TRUE(auth::Init(services_->Locations()));
    Register(router_, *services_);
    // The configuration route does not create its folder, so it is made here. One test removes it
    // again to see the write fail.
    fs::create_directories(programData_.Path() / "VPNOmbrix");
  }

  // Runs one request through the router on the calling thread and hands back the context, so the
  // answer is complete when this returns. The 11 is Beast's number for HTTP/1.1.
  Context serve(const std::string& method, const std::string& target, std::string body = {}) {
    Request req{http::string_to_verb(method), target, 11};
    req.set(http::field::authorization, "Bearer " + auth::Key());
    req.body() = std::move(body);
    Context ctx(std::move(req));
    router_.Serve(ctx);
    return ctx;
  }

  fs::path configFile() const { return programData_.Path() / "VPNOmbrix" / "vpnoconfig"; }

  testing::TempDir machine_;
  testing::TempDir programData_;
  testing::TempDir temp_;
  testing::ScopedEnv machineEnv_{"VPNOMBRIX_MACHINE_DIR", machine_.Path().string()};
  testing::ScopedEnv programDataEnv_{"ProgramData", programData_.Path().string()};
  testing::ScopedEnv tempEnv_{"TMPDIR", temp_.Path().string()};
  // Declared before the router and the services, so lines logged while routes are registered are
  // captured too.
  LogCapture log_;
  Router router_;
  std::shared_ptr<Services> services_ = vpnombrix::testing::NewServices(
      utils::Locations::Make(false), {}, std::make_shared<const settings::Deployment>());
  // Refers into the services bundle, so it has to stay declared after services_. Tests use it to
  // set and read the state that "/state" compares with.
  LastState& lastState_ = services_->lastState;
};

// Compares the whole list, so a missing, an additional or a doubly registered route fails the
// test.
TEST_F(HousekeepingTest, RegistersExactlyTheRoutesOfTheControlApi) {
  auto routes = router_.Routes();
  // Registration order is of no interest, so both sides are in plain byte order. A new route must
  // be entered at its sorted place: "GET /ombrix/promo" stands before "GET /ombrix/promo-window",
  // for example.
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes,
            (std::vector<std::string>{
                "DELETE /vpn/stop", "GET /configuration", "GET /events", "GET /ipv6/disable",
                "GET /ipv6/enable", "GET /killswitch/config", "GET /killswitch/disable",
                "GET /killswitch/enable", "GET /killswitch/status", "GET /launchd/load",
                "GET /launchd/unload", "GET /net-status", "GET /ombrix/check",
                "GET /ombrix/code", "GET /ombrix/get-timezones", "GET /ombrix/options",
                "GET /ombrix/pf_off", "GET /ombrix/pf_on", "GET /ombrix/promo",
                "GET /ombrix/promo-window", "GET /ombrix/version", "GET /ombrix/whois",
                "GET /ombrix/zip", "GET /ping", "GET /restart",
                "GET /state", "GET /tap/check", "GET /timezone/get",
                "GET /timezone/set", "GET /tor/page", "GET /tor/start",
                "GET /tor/stop", "GET /update", "GET /version",
                "GET /vpn/connected", "GET /vpn/status", "POST /configuration",
                "POST /ombrix/pinger", "POST /stop", "POST /vpn/start",
                "POST /wakeup"}));
}

// Asks the router only how it would schedule a request; no handler runs. An unknown route counts
// as quick, since answering that nothing was found needs no waiting.
TEST_F(HousekeepingTest, OnlyHandlersThatNeverBlockSkipTheirOwnTask) {
  // Anything that waits, touches files or runs a tool must get a task of its own.
  const std::vector<std::pair<std::string, std::string>> quick = {
      {"GET", "/ping"}, {"GET", "/version"}, {"GET", "/state"}, {"GET", "/no-such-route"}};
  const std::vector<std::pair<std::string, std::string>> tasks = {
      {"POST", "/wakeup"},       {"GET", "/configuration"}, {"POST", "/configuration"},
      {"GET", "/update"},        {"GET", "/restart"},       {"GET", "/launchd/load"},
      {"GET", "/launchd/unload"}};
  // These contexts carry no key, so the answer has to follow from method and target alone.
  auto quickFor = [&](const std::string& method, const std::string& target) {
    return router_.Quick(Context(Request{http::string_to_verb(method), target, 11}));
  };
  for (const auto& [method, path] : quick) EXPECT_TRUE(quickFor(method, path)) << path;
  for (const auto& [method, path] : tasks) EXPECT_FALSE(quickFor(method, path)) << method << path;
}

// Builds its request by hand because serve() would add the key. A handled request logs "Handler:
// /ping", so the absence of that line shows that the refusal came first.
TEST_F(HousekeepingTest, RequestsWithoutTheKeyAreRefusedBeforeAnyHandlerRuns) {
  Request req{http::verb::get, "/ping", 11};
  Context ctx(std::move(req));
  router_.Serve(ctx);
  EXPECT_EQ(ctx.StatusCode(), 401);
  EXPECT_TRUE(log_.With("Handler: /ping").empty());
}

TEST_F(HousekeepingTest, PingAndVersionAnswerWithTheirKinds) {
  Context ping = serve("GET", "/ping");
  EXPECT_EQ(ping.StatusCode(), 200);
  EXPECT_EQ(ping.ResponseBody(), "");
  EXPECT_EQ(ping.ContentType(), std::optional<std::string>(kTextType));
  Context version = serve("GET", "/version");
  EXPECT_EQ(version.StatusCode(), 200);
  EXPECT_EQ(version.ResponseBody(), "3.3.6");
  EXPECT_EQ(version.ContentType(), std::optional<std::string>("text/plain"));
  // The full list of messages is compared, in order. Set-up must therefore log nothing, and each
  // of the two requests must log just its handler line.
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"Handler: /ping", "Handler: /version"}));
}

// The stored text is what the service last announced. The query is appended to "/state" as it
// stands, so it includes the question mark, and an empty one means that the client names no state
// at all.
struct StateCase : testing::NamedCase<StateCase> {
  std::string stored;
  std::string query;
  bool reset;
};

class StateTest : public HousekeepingTest, public ::testing::WithParamInterface<StateCase> {};

// The body is the JSON empty string, two quote characters, whether or not a reset happens. Only
// the stored state and the log tell the two outcomes apart.
TEST_P(StateTest, ClearsTheAnnouncedStateOnlyWhenTheClientSeesAnother) {
  const auto& c = GetParam();
  lastState_.Set(c.stored);
  Context ctx = serve("GET", "/state" + c.query);
  EXPECT_EQ(ctx.StatusCode(), 200);
  EXPECT_EQ(ctx.ResponseBody(), "\"\"");
  EXPECT_EQ(ctx.ContentType(), std::optional<std::string>(kJsonType));
  auto resets = log_.With("State reset");
  if (c.reset) {
    EXPECT_EQ(lastState_.Get(), "");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].level, logger::Level::Info);
    EXPECT_EQ(LogCapture::FieldText(resets[0], "service_state"), c.stored);
    // Takes what follows the equals sign: in "?state=disconnected" it is at index 6, so the text
    // from index 7, "disconnected", is expected. Without a query the client's state is logged as
    // empty.
    EXPECT_EQ(LogCapture::FieldText(resets[0], "app_state"),
              c.query.empty() ? "" : c.query.substr(c.query.find('=') + 1));
  } else {
    EXPECT_EQ(lastState_.Get(), c.stored);
    EXPECT_TRUE(resets.empty());
  }
}

// The comparison is exact, so "Connected" differs from "connected", and a missing parameter counts
// as an empty state. In NothingAnnounced the stored state is already empty, yet the reset is still
// logged because "connecting" differs from it.
INSTANTIATE_TEST_SUITE_P(
    States, StateTest,
    ::testing::Values(StateCase{"Same", "connected", "?state=connected", false},
                      StateCase{"Different", "connected", "?state=disconnected", true},
                      StateCase{"Missing", "connected", "", true},
                      StateCase{"CaseDiffers", "connected", "?state=Connected", true},
                      StateCase{"BothEmpty", "", "?state=", false},
                      StateCase{"NothingAnnounced", "", "?state=connecting", true}),
    [](const auto& paramInfo) { return paramInfo.param.name; });

// The listener plays a client that receives the event but never confirms it. It must be listening
// before the request, or the published event would pass it by.
TEST_F(HousekeepingTest, WakeupIsNotFoundWhenNoClientConfirms) {
  auto listener = event::NewListener();
  listener->Listen();
  // The last-awake time outlives a single test, so it is put five seconds back. A confirmation
  // left by an earlier test then cannot pass for an answer to this request.
  event::SetLastAwake(std::chrono::system_clock::now() - std::chrono::seconds(5));
  Context ctx = serve("POST", "/wakeup");
  EXPECT_EQ(ctx.StatusCode(), 404);
  EXPECT_EQ(ctx.ResponseBody(), "");
  EXPECT_EQ(ctx.ContentType(), std::optional<std::string>(kTextType));
  // A wait of zero is enough: the event has to be queued already by the time the request has been
  // answered.
  auto published = listener->ReceiveFor(std::chrono::milliseconds(0));
  ASSERT_TRUE(published);
  EXPECT_EQ((*published)->Type, "wakeup");
  EXPECT_TRUE((*published)->Data.Empty());
  listener->Close();
}

// The handler waits on this thread while a second thread answers the event, so both sides run at
// once. Listening starts before either, which keeps the event from being missed.
TEST_F(HousekeepingTest, WakeupSucceedsWhenAClientAnswersTheEvent) {
  event::SetLastAwake(std::chrono::system_clock::now() - std::chrono::seconds(5));
  auto listener = event::NewListener();
  listener->Listen();
  std::thread client([&] {
    // The client's event stream: answers "wakeup" with "awake".
    while (auto e = listener->Receive()) {
      if ((*e)->Type == "wakeup") {
        // This is the confirmation the waiting handler looks for: the time moves from five seconds
        // ago to now, and the request ends with 200 instead of 404.
        event::SetLastAwake(std::chrono::system_clock::now());
        return;
      }
    }
  });
  Context ctx = serve("POST", "/wakeup");
  client.join();
  listener->Close();
  EXPECT_EQ(ctx.StatusCode(), 200);
}

// The long text goes first on purpose. Writing 15 bytes over 10000 without replacing the file
// would leave 9985 letters behind, and the final read would show them.
TEST_F(HousekeepingTest, ConfigurationRoundTripReplacesTheWholeFile) {
  const std::string longText(10000, 'L');
  // The length is given because the text holds a NUL, at which the constructor without a length
  // would stop. Five letters, the NUL, eight characters and the newline make 15 bytes.
  const std::string shortText("short\0with nul\n", 15);
  for (const auto& text : {longText, shortText}) {
    Context post = serve("POST", "/configuration", text);
    EXPECT_EQ(post.StatusCode(), 200);
    // The handler leaves the response untouched on success, and the 200 is the context's default
    // status.
    EXPECT_FALSE(post.Written());
  }
  Context get = serve("GET", "/configuration");
  EXPECT_EQ(get.ResponseBody(), shortText);
  EXPECT_EQ(get.ContentType(), std::optional<std::string>("text/plain"));
#ifndef _WIN32
  // On Windows the file's access is an ACL, which the platform layer's tests check.
  struct stat st {};
  ASSERT_EQ(::stat(configFile().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the owner may write, everyone may
  // read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  // Only the configuration itself is left in the folder: no temporary files.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(configFile().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"vpnoconfig"});
  EXPECT_TRUE(log_.With("Configuration write error").empty());
}

// A failed write is not told to the client, who still gets 200. The single log line is its only
// trace, and the folder must not be created as a side effect.
TEST_F(HousekeepingTest, ConfigurationPostIntoAMissingFolderLogsAndWritesNothing) {
  fs::remove_all(configFile().parent_path());
  Context post = serve("POST", "/configuration", "text");
  EXPECT_EQ(post.StatusCode(), 200);
  EXPECT_EQ(log_.With("Configuration write error").size(), 1u);
  EXPECT_FALSE(fs::exists(configFile().parent_path()));
}

// Nothing is stored at first, so each case logs one read error for the configuration itself before
// the fallback is tried. A missing fallback counts as none given and logs nothing more, while a
// folder exists but cannot be read as a file and adds one error.
TEST_F(HousekeepingTest, ConfigurationGetFallsBackToTheGivenFile) {
  testing::TempDir other;
  WriteFile(other / "fallback.json", "{\"from\":\"fallback\"}");
  fs::create_directories(other / "a-folder");
  struct Case {
    std::string query;
    std::string body;
    std::size_t fallbackErrors;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"?path=" + (other / "fallback.json").string(), "{\"from\":\"fallback\"}", 0},
      {"?path=" + (other / "missing.json").string(), "", 0},
      {"?path=" + (other / "a-folder").string(), "", 1},
  };
  for (const auto& c : cases) {
    // A capture for each case starts the counts at zero; the fixture's own would add up over the
    // loop.
    LogCapture log;
    Context get = serve("GET", "/configuration" + c.query);
    EXPECT_EQ(get.StatusCode(), 200) << c.query;
    EXPECT_EQ(get.ResponseBody(), c.body) << c.query;
    EXPECT_EQ(log.With("Configuration read error").size(), 1u) << c.query;
    EXPECT_EQ(log.With("Configuration fallback read error").size(), c.fallbackErrors) << c.query;
  }
  // Once stored, the stored text wins over the fallback.
  WriteFile(configFile(), "stored");
  EXPECT_EQ(
      serve("GET", "/configuration?path=" + (other / "fallback.json").string()).ResponseBody(),
      "stored");
}

// A path from the client that is not a regular file of bounded size is a read failure, and
// promptly: a FIFO with no writer would otherwise hold the task for ever, and /dev/zero would
// grow memory until allocation fails.
TEST_F(HousekeepingTest, ConfigurationGetReadsOnlyBoundedRegularFiles) {
  testing::TempDir other;
  WriteFile(other / "fallback.json", "{\"from\":\"fallback\"}");
  fs::create_directory(other / "folder");
#ifdef _WIN32
  // Windows has no FIFO or endless device among its files (and MinGW's std::filesystem makes no
  // symbolic links). Its devices are not files that exist: they are answered as no fallback,
  // without being opened.
  for (const fs::path device : {"NUL", "\\\\.\\NUL", "CON", "\\\\.\\pipe\\none"}) {
    Context get = serve("GET", "/configuration?path=" + device.string());
    EXPECT_EQ(get.StatusCode(), 200) << device;
    EXPECT_EQ(get.ResponseBody(), "") << device;
  }
  std::vector<fs::path> refusedPaths = {other / "folder"};
#else
  ASSERT_EQ(::mkfifo((other / "fifo").c_str(), 0600), 0);
  // The link leads to a regular file that would be served under its own name, so a refusal here is
  // due to the link alone.
  fs::create_symlink(other / "fallback.json", other / "link.json");
  std::vector<fs::path> refusedPaths = {other / "fifo", "/dev/zero", other / "link.json",
                                        other / "folder"};
#endif
  {
    // The limit is 8 << 20, or 8388608 bytes, and this file is one byte longer. The inner block
    // closes the stream, so all bytes are on disk before the request.
    std::ofstream big(other / "big.json", std::ios::binary);
    big << std::string((8u << 20) + 1, ' ');
  }
  {
    std::ofstream limit(other / "limit.json", std::ios::binary);
    limit << std::string(8u << 20, ' ');
  }
  refusedPaths.push_back(other / "big.json");
  // Every refused path gives the same result: status 200, an empty body and one fallback error in
  // the log.
  for (const fs::path& refused : refusedPaths) {
    LogCapture log;
    Context get = serve("GET", "/configuration?path=" + refused.string());
    EXPECT_EQ(get.StatusCode(), 200) << refused;
    EXPECT_EQ(get.ResponseBody(), "") << refused;
    EXPECT_EQ(log.With("Configuration fallback read error").size(), 1u) << refused;
  }
  // The limit is inclusive: a file of exactly 8388608 bytes comes back whole.
  Context atLimit = serve("GET", "/configuration?path=" + (other / "limit.json").string());
  EXPECT_EQ(atLimit.ResponseBody().size(), 8u << 20);
}

// A write cut short by a crash or "/restart" leaves its temporary file; the next start removes
// it and nothing else.
TEST_F(HousekeepingTest, UnfinishedConfigurationWritesAreRemovedAtStart) {
  const fs::path folder = configFile().parent_path();
  WriteFile(configFile(), "stored");
  WriteFile(folder / "vpnoconfig.tmp-a1b2c3", "half");
  WriteFile(folder / "vpnoconfig.tmp-zzzzzz", "");
  // Shares the start of the name but lacks the ".tmp-" part, so the removal must pass it over.
  WriteFile(folder / "vpnoconfig.other", "kept");
  LogCapture log;
  // Registering the routes on a second router stands in for a new start, because the removal
  // happens inside Register.
  Router fresh;
  Register(fresh, *services_);
  EXPECT_FALSE(fs::exists(folder / "vpnoconfig.tmp-a1b2c3"));
  EXPECT_FALSE(fs::exists(folder / "vpnoconfig.tmp-zzzzzz"));
  EXPECT_EQ(ReadFile(configFile()), "stored");
  EXPECT_EQ(ReadFile(folder / "vpnoconfig.other"), "kept");
  // Two files are removed but one line is logged for both.
  auto removed = log.With("Configuration: removed unfinished writes");
  ASSERT_EQ(removed.size(), 1u);
}

// The copy is made to fail and the removal to succeed, which shows that the answer does not depend
// on the tool's result. The failure reaches only the log, with the tool's output as its reason.
TEST_F(HousekeepingTest, LaunchdRoutesRunTheToolsAndAlwaysAnswerOk) {
  testing::FakeTools tools;
  tools.Install("cp");
  tools.Install("rm");
  tools.Script("cp", {{"stdout", "cp: cannot stat"}, {"exit", 1}});
  Context load = serve("GET", "/launchd/load");
  Context unload = serve("GET", "/launchd/unload");
  for (Context* ctx : {&load, &unload}) {
    EXPECT_EQ(ctx->StatusCode(), 200);
    EXPECT_EQ(ctx->ResponseBody(), R"({"status":"ok"})");
  }
  // Two calls are expected, not three: the first two literals have no comma between them and join
  // into the one "cp" line.
  EXPECT_EQ(tools.CallLines(),
            (std::vector<std::string>{
                "cp /Applications/VPN Ombrix.app/Contents/Resources/vpnombrix-client.plist "
                "/Library/LaunchAgents",
                "rm /Library/LaunchAgents/vpnombrix-client.plist"}));
  EXPECT_EQ(log_.With("Launchd: load error - cp: cannot stat").size(), 1u);
  EXPECT_TRUE(log_.With("Launchd: unload error - ").empty());
}

}  // namespace
}  // namespace vpnombrix::api
