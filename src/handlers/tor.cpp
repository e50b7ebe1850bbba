// The Tor routes: GET "/tor/start", "/tor/stop" and "/tor/page" acting on the process-wide Tor
// manager. Failures of starting and stopping are not reported to the client, which follows
// Tor's state through the events.
#include "handlers/routes.hpp"
#include "logger/logger.hpp"
#include "tor/client.hpp"
#include "tor/manager.hpp"

namespace vpnombrix::handlers {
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

// The page through Tor: 200 with its body whatever its own status, or 500 with an empty body
// when it cannot be fetched. The body is bounded by the proxies' body limit.
void torPageGet(Services& services, Context& ctx) {
  logger::Debug("Handler: /tor/page");
  services.torManager->Init();
  auto client = tor::NewTorClient(services.Timings().torSocksAddress);
  auto page = client.Get(ctx.Query("url"));
  if (!page) return ctx.AbortWithError(500, page.error());
  auto& response = **page;
  const std::uint64_t limit = services.Timings().torProxyBodyLimit;
  std::uint64_t total = 0;
  bool tooLarge = false;
  ctx.Stream(200, "", [&](std::string& chunk) {
    if (!response.Read(chunk)) return false;
    total += chunk.size();
    if (total > limit) {
      tooLarge = true;
      return false;
    }
    return true;
  });
  response.Close();
  if (tooLarge) {
    ctx.ResetAnswer(500);
    ctx.Error(errortypes::PlainCause("tor: page body beyond the limit"));
  } else if (response.Error()) {
    ctx.ResetAnswer(500);
    ctx.Error(response.Error());
  }
}

}  // namespace

void RegisterTor(Router& router, Services& services) {
  auto shared = services.shared_from_this();
  router.GET("/tor/start", [shared](Context&) { torStart(*shared); });
  router.GET("/tor/stop", [shared](Context&) { torStop(*shared); });
  router.GET("/tor/page", [shared](Context& ctx) { torPageGet(*shared, ctx); });
}

}  // namespace vpnombrix::handlers
