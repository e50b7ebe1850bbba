// The control API's HTTP server (http::Server) as the service runs it, fed the input as the
// bytes of one client connection on 127.0.0.1: the request line and headers within their
// limit, the target check, the access check on the headers alone (http::Authorized), the plans
// of the router's routes (quick ones on the connection's strand, lanes, a route that answers
// its own body failures), bodies, keep-alive and pipelined requests, and the error answers.
// The router has the service's gate and middlewares and a few routes that echo what they got.
//
// Properties:
// - the server ends the connection once the client has sent everything (no hang);
// - no handler runs for a request that does not present the access key;
// - a handler sees a body of at most the body limit;
// - what the client receives begins with a whole HTTP answer.

#include <boost/beast/http.hpp>
#include <fstream>
#include <string>
#include <thread>

#include "auth/auth.hpp"
#include "common.hpp"
#include "http/access.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace vpnombrix::fuzz {
namespace {

constexpr std::string_view kKey = "FuzzKey0FuzzKey0FuzzKey0FuzzKey0FuzzKey0FuzzKey0FuzzKey0FuzzKey0";
constexpr std::uint64_t kBodyLimit = 64u << 10;

struct Rig {
  std::shared_ptr<http::Router> router = std::make_shared<http::Router>();
  std::shared_ptr<http::Server> server;
  std::shared_ptr<tasks::TaskGroup> tasks = tasks::TaskGroup::Make();

  Rig() {
    QuietLogger();
    const utils::Locations locations(false, ScratchDir() / "root", ScratchDir() / "machine");
    std::filesystem::create_directories(locations.MachineDir());
    std::ofstream(locations.MachineDir() / "auth") << kKey;
    FUZZ_CHECK(auth::Init(locations).has_value() && auth::Key() == kKey, "no access key");

    router->SetGate(http::Authorized);
    router->Use(http::Recovery());
    router->Use(http::Errors());
    router->Group("/vpn", {.running = 2, .waiting = 4});
    router->OtherRoutes({.running = 2, .waiting = 8});
    auto admitted = [](http::Context& ctx) {
      FUZZ_CHECK(http::PresentedKey(ctx) == kKey,
                 "a handler ran for a request presenting \"" + Shown(http::PresentedKey(ctx)) + "\"");
      FUZZ_CHECK(ctx.Body().size() <= kBodyLimit, "a handler got a body over the limit");
    };
    router->GET("/ping", [admitted](http::Context& ctx) {
      admitted(ctx);
      ctx.JSON(200, nlohmann::json{{"status", "ok"}});
    }, http::Dispatch::Quick);
    router->GET("/query", [admitted](http::Context& ctx) {
      admitted(ctx);
      ctx.String(200, ctx.Query("q") + "|" + ctx.Header("x-echo"));
    });
    router->POST("/vpn/echo", [admitted](http::Context& ctx) {
      admitted(ctx);
      ctx.Data(200, http::kRawTextType, ctx.Body());
    });
    router->POST("/upload", [admitted](http::Context& ctx) {
      admitted(ctx);
      if (ctx.BodyError()) return ctx.String(400, "unread");
      ctx.String(200, std::to_string(ctx.Body().size()));
    }, http::BodyFailure::Handler);
    router->Delete("/stream", [admitted](http::Context& ctx) {
      admitted(ctx);
      int pieces = 3;
      ctx.Stream(200, http::kRawTextType, std::nullopt, [&](std::string& chunk) -> errortypes::Result<bool> {
        if (pieces-- == 0) return false;
        chunk = "piece";
        return true;
      });
    });

    http::ServerOptions options;
    options.port = 0;
    options.readTimeout = std::chrono::seconds(5);
    options.writeTimeout = std::chrono::seconds(5);
    options.bodyLimit = kBodyLimit;
    options.tasks.group = tasks;
    options.tasks.lanes = router->Lanes();
    options.plan = [router = router](const http::Context& ctx) { return router->Plan(ctx); };
    options.admit = http::Authorized;
    server = std::make_shared<http::Server>(
        std::move(options), [router = router](http::Context& ctx) { router->Serve(ctx); });
    FUZZ_CHECK(server->Listen().has_value(), "the server cannot listen");
    std::thread([server = server] { (void)server->Serve(); }).detach();
  }
};

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using fuzz::Shown;
  namespace beast_http = boost::beast::http;
  static fuzz::Rig* rig = new fuzz::Rig();
  const std::string_view request(reinterpret_cast<const char*>(data), size);

  const auto answer = fuzz::Exchange(rig->server->Port(), request, 30);
  FUZZ_CHECK(answer.has_value(), "the server did not end the connection for \"" +
                                     Shown(request) + "\"");
  if (answer->empty()) return 0;
  beast_http::response_parser<beast_http::string_body> parser;
  parser.eager(true);
  // A HEAD request's answer has no body.
  if (request.starts_with("HEAD")) parser.skip(true);
  boost::system::error_code ec;
  (void)parser.put(boost::asio::buffer(answer->data(), answer->size()), ec);
  FUZZ_CHECK(!ec && parser.is_done(), "the first answer is no whole HTTP answer (" +
                                          ec.message() + "): \"" + Shown(*answer) + "\"");
  return 0;
}
