// The provider routes under "/ombrix": they forward the client's requests to the shared provider
// API client (services.ombrixCli, made by the application root) and wrap the results in the
// answer conventions. The promotion and time-zone routes
// are served one at a time (services.mtx).
#include <mutex>

#include "api/routes.hpp"
#include "logger/logger.hpp"
#include "provider/client.hpp"
#include "provider/detector.hpp"

namespace vpnombrix::api {
namespace {

using provider::OmbrixAPI;

nlohmann::json ok() {
  return {{"status", "ok"}};
}
nlohmann::json okWith(nlohmann::json data) {
  return {{"status", "ok"}, {"data", std::move(data)}};
}
nlohmann::json failed(const std::string& text) {
  return {{"status", "error"}, {"error", text}};
}

// The client-facing text of an operation's error.
std::string textOf(const errortypes::ErrorPtr& error) {
  return errortypes::MessageOf(*error);
}

// The routes' own failure handler: the fault at info level, the call stack at error level, and
// the "Panic" answer. A lock the handler took is already released when this runs.
template <typename Fn>
void answeringPanic(Context& ctx, Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    logger::Info(errortypes::FaultText(std::current_exception()));
    logger::Error(errortypes::StackError("ombrix route fault").GetStack());
    ctx.JSON(500, failed("Panic"));
  }
}

// The body every provider call shares: logs request at info level, makes the call, and when it
// fails logs failure at error level with the error and answers 500 with the error's text. The
// result goes back to the route, which answers only when it holds a value.
template <typename Call>
auto logCallAnswer(Context& ctx, const char* request, const char* failure, Call&& call) {
  logger::Info(request);
  auto result = std::forward<Call>(call)();
  if (!result) {
    logger::Error(failure, {{"error", result.error()}});
    ctx.JSON(500, failed(textOf(result.error())));
  }
  return result;
}

void ombrixCheck(Context& ctx) {
  logger::Debug("Handler: /ombrix/check");
  ctx.JSON(200, ok());
}

void ombrixPinger(Context& ctx, OmbrixAPI& cli) {
  logger::Debug("Handler: /ombrix/pinger");
  answeringPanic(ctx, [&] {
    logger::Info("OmbrixAPI: pinger request");
    // The server reads the whole body before the handler runs, and says why when it could not.
    if (const auto& unread = ctx.BodyError()) {
      logger::Error("Pinger data error", {{"error", unread}});
      ctx.JSON(400, failed("Pinger data error"));
      return;
    }
    auto list = provider::EntriesFromJson(ctx.Body());
    if (!list) {
      logger::Error("Pinger JSON decode error", {{"error", list.error()}});
      ctx.JSON(400, failed("Pinger JSON decode error"));
      return;
    }
    // A longer list could not be measured before the answer's deadline.
    if (auto count = provider::probeAddresses(*list).size(); count > provider::kMaxProbeAddresses) {
      logger::Error(
          "Pinger data error",
          {{"error", errortypes::PlainCause("the list has " + std::to_string(count) +
                                            " server addresses, more than " +
                                            std::to_string(provider::kMaxProbeAddresses))}});
      ctx.JSON(400, failed("Pinger data error"));
      return;
    }
    provider::FastServerDetector(*list, ctx.Query("ip"), ctx.Query("force") == "1", cli.Probing());
    ctx.JSON(200, nlohmann::ordered_json{{"data", provider::ToJson(*list)}, {"status", "ok"}});
  });
}

void ombrixServersVersion(Context& ctx, OmbrixAPI& cli) {
  logger::Debug("Handler: /ombrix/version");
  answeringPanic(ctx, [&] {
    auto version = logCallAnswer(ctx, "OmbrixAPI: servers version request",
                                 "OmbrixAPI: servers version request",
                                 [&] { return cli.ServerVersion(ctx.Query("code")); });
    if (!version) return;
    logger::Info("OmbrixAPI: servers version response - " + std::to_string(*version));
    ctx.JSON(200, okWith(*version));
  });
}

void ombrixWhois(Context& ctx, OmbrixAPI& cli) {
  logger::Debug("Handler: /ombrix/whois");
  answeringPanic(ctx, [&] {
    auto whois = logCallAnswer(ctx, "OmbrixAPI: whois request", "OmbrixAPI: whois request",
                               [&] { return cli.Location(); });
    if (!whois) return;
    ctx.JSON(200, nlohmann::ordered_json{{"data", provider::ToJson(*whois)}, {"status", "ok"}});
  });
}

// No failure handler of its own: a fault reaches the router's Recovery.
void ombrixZIP(Context& ctx, OmbrixAPI& cli) {
  logger::Debug("Handler: /ombrix/zip");
  auto list = logCallAnswer(ctx, "OmbrixAPI: configs request", "OmbrixAPI: configs request",
                            [&] { return cli.Configs(ctx.Query("code")); });
  if (!list) return;
  logger::Info("OmbrixAPI: configs response - " + std::to_string(list->size()));
  ctx.JSON(200, nlohmann::ordered_json{{"data", provider::ToJson(*list)}, {"status", "ok"}});
}

void ombrixPromo(Context& ctx, OmbrixAPI& cli, std::mutex& mtx, bool window) {
  logger::Debug(window ? "Handler: /ombrix/promo-window" : "Handler: /ombrix/promo");
  answeringPanic(ctx, [&] {
    std::lock_guard lock(mtx);
    const char* request = window ? "OmbrixAPI: promo window request" : "OmbrixAPI: promo request";
    auto promo = logCallAnswer(ctx, request, request, [&] {
      return window ? cli.GetPromoWindow(ctx.Query("code"), ctx.Query("times"))
                    : cli.GetPromo(ctx.Query("code"), ctx.Query("times"));
    });
    if (!promo) return;
    logger::Debug((window ? "OmbrixAPI: promo block = " : "OmbrixAPI: promo = ") +
                  provider::Describe(*promo));
    std::string& url = promo->URL;
    for (auto at = url.find("http://"); at != std::string::npos; at = url.find("http://", at)) {
      url.replace(at, 7, "https://");
      at += 8;
    }
    ctx.JSON(200, nlohmann::ordered_json{{"data", provider::ToJson(*promo)}, {"status", "ok"}});
  });
}

void ombrixGetTimezones(Context& ctx, OmbrixAPI& cli, std::mutex& mtx) {
  logger::Debug("Handler: /ombrix/get-timezones");
  answeringPanic(ctx, [&] {
    std::lock_guard lock(mtx);
    auto zones = logCallAnswer(ctx, "OmbrixAPI: getTimezones request",
                               "OmbrixAPI: timezones request", [&] { return cli.GetTimezones(); });
    if (!zones) return;
    std::string shown = "map[";
    for (const auto& [name, value] : *zones)
      shown += (shown.size() > 4 ? " " : "") + name + ":" + value;
    logger::Debug("OmbrixAPI: timezones block = " + shown + "]");
    ctx.JSON(200, okWith(*zones));
  });
}

void ombrixCode(Context& ctx, OmbrixAPI& cli) {
  logger::Debug("Handler: /ombrix/code");
  answeringPanic(ctx, [&] { ctx.JSON(200, okWith(cli.GetApiKey())); });
}

void ombrixOptions(Context& ctx, OmbrixAPI& cli) {
  logger::Debug("Handler: /ombrix/options");
  answeringPanic(ctx, [&] {
    nlohmann::json options = nlohmann::json::object();
    for (const auto& [name, values] : cli.Options()) options[name] = values;
    ctx.JSON(200, okWith(std::move(options)));
  });
}

void ombrixPortForwarding(Context& ctx, OmbrixAPI& cli, bool on) {
  logger::Debug(on ? "Handler: /ombrix/pf_on" : "Handler: /ombrix/pf_off");
  answeringPanic(ctx, [&] {
    const char* request = on ? "OmbrixAPI: pf_on request" : "OmbrixAPI: pf_off request";
    auto answer = logCallAnswer(ctx, request, request, [&] {
      return on ? cli.PortForwardingOn(ctx.Query("code")) : cli.PortForwardingOff(ctx.Query("code"));
    });
    if (!answer) return;
    ctx.JSON(200, okWith(std::move(*answer)));
  });
}

}  // namespace

void RegisterOmbrix(Router& router, Services& services) {
  auto s = services.shared_from_this();
  // Every handler keeps the services (and with them the client and the lock) alive.
  auto with = [s](auto fn) { return [s, fn](Context& ctx) { fn(ctx, *s); }; };
  router.GET("/ombrix/check", ombrixCheck, Dispatch::Quick);
  router.POST("/ombrix/pinger",
              with([](Context& c, Services& sv) { ombrixPinger(c, *sv.ombrixCli); }),
              BodyFailure::Handler);
  router.GET("/ombrix/version",
             with([](Context& c, Services& sv) { ombrixServersVersion(c, *sv.ombrixCli); }));
  router.GET("/ombrix/whois",
             with([](Context& c, Services& sv) { ombrixWhois(c, *sv.ombrixCli); }));
  router.GET("/ombrix/zip", with([](Context& c, Services& sv) { ombrixZIP(c, *sv.ombrixCli); }));
  router.GET("/ombrix/promo",
             with([](Context& c, Services& sv) { ombrixPromo(c, *sv.ombrixCli, sv.mtx, false); }));
  router.GET("/ombrix/promo-window",
             with([](Context& c, Services& sv) { ombrixPromo(c, *sv.ombrixCli, sv.mtx, true); }));
  router.GET("/ombrix/get-timezones",
             with([](Context& c, Services& sv) { ombrixGetTimezones(c, *sv.ombrixCli, sv.mtx); }));
  router.GET("/ombrix/code", with([](Context& c, Services& sv) { ombrixCode(c, *sv.ombrixCli); }));
  router.GET("/ombrix/options",
             with([](Context& c, Services& sv) { ombrixOptions(c, *sv.ombrixCli); }));
  router.GET("/ombrix/pf_on",
             with([](Context& c, Services& sv) { ombrixPortForwarding(c, *sv.ombrixCli, true); }));
  router.GET("/ombrix/pf_off",
             with([](Context& c, Services& sv) { ombrixPortForwarding(c, *sv.ombrixCli, false); }));
}

}  // namespace vpnombrix::api
