// The Tor routes: GET "/tor/start", "/tor/stop" and "/tor/page" acting on the process-wide Tor
// manager. Failures of starting and stopping are not reported to the client, which follows
// Tor's state through the events.
#include "api/routes.hpp"
#include "logger/logger.hpp"
#include "tor/client.hpp"
#include "tor/manager.hpp"
#include "tor/thread_state.hpp"

namespace vpnombrix::api {
namespace {

void torStart(Services& services) {
  logger::Debug("Handler: /tor/start");
  (void)services.torManager->Start(true);
}

void torStop(Services& services) {
  logger::Debug("Handler: /tor/stop");
  services.torManager->Init();
  (void)services.torManager->Stop();
}

// The page through Tor: 200 with its body whatever its own status, streamed as it arrives with
// the length the page declared, or 500 with an empty body when it cannot be fetched. A body
// beyond the proxies' body limit is refused up front when its length says so, else cut off
// where it passes the limit. The whole fetch has a time limit, so that a page that never
// answers does not hold a request worker for good; past it the page has failed.
void torPageGet(Services& services, Context& ctx) {
  logger::Debug("Handler: /tor/page");
  // Declared first, so that the page's connection (TLS for "https") is gone when it runs.
  tor::ThreadStateRelease release;
  services.torManager->Init();
  auto client = tor::NewTorClient(services.Timings().torSocksAddress, services.Timings().torPage);
  auto page = client.Get(ctx.Query("url"));
  if (!page) return ctx.AbortWithError(500, page.error());
  auto& response = **page;
  const std::uint64_t limit = services.Timings().torProxyBodyLimit;
  auto tooLarge = [] { return errortypes::PlainCause("tor: page body beyond the limit"); };
  if (response.ContentLength() && *response.ContentLength() > limit) {
    return ctx.AbortWithError(500, tooLarge());
  }
  std::uint64_t total = 0;
  ctx.Stream(200, "", response.ContentLength(),
             [&](std::string& chunk) -> errortypes::Result<bool> {
               auto piece = response.Read();
               if (!piece) return errortypes::Fail(piece.error());
               chunk = std::move(*piece);
               if (chunk.empty()) return false;
               total += chunk.size();
               if (total > limit) return errortypes::Fail(tooLarge());
               return true;
             });
  response.Close();
}

}  // namespace

void RegisterTor(Router& router, Services& services) {
  auto shared = services.shared_from_this();
  router.GET("/tor/start", [shared](Context&) { torStart(*shared); });
  router.GET("/tor/stop", [shared](Context&) { torStop(*shared); });
  router.GET("/tor/page", [shared](Context& ctx) { torPageGet(*shared, ctx); });
}

}  // namespace vpnombrix::api
