/*
 * Keeps a hashed table of routes and answers requests from it. Plan reads the table to tell how a
 * request is to be run, and Serve looks the route up again to run it. Serve passes the gate first,
 * then finds the route, then nests the middlewares around its handler in the order Use added them.
 * Group prefixes map to indices into the list of lane limits.
 */
#include "http/router.hpp"

#include <stdexcept>

#include "logger/logger.hpp"

namespace vpnombrix::http {
namespace {

struct HandlerPanicTag;
// A fault caught in a request handler, with the stack of the point where it was caught.
using HandlerPanic = errortypes::ErrorKind<HandlerPanicTag>;

}  // namespace

void Router::Use(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
}

void Router::SetGate(Gate gate) {
  gate_ = std::move(gate);
}

void Router::Handle(const std::string& method, const std::string& path, HandlerFunc handler,
                    Dispatch dispatch, BodyFailure body) {
  // A duplicate leaves the first route in place and throws before order_ grows, so both hold the
  // same routes.
  auto [it, added] =
      routes_.emplace(std::make_pair(method, path), Route{std::move(handler), dispatch, body});
  if (!added) throw std::logic_error("handlers: route registered twice: " + method + " " + path);
  order_.push_back(method + " " + path);
}

bool Router::Has(const std::string& method, const std::string& path) const {
  return routes_.contains(RouteView(method, path));
}

bool Router::Quick(const Context& ctx) const {
  return Plan(ctx).quick;
}

std::vector<std::string> Router::Routes() const {
  return order_;
}

void Router::Group(const std::string& prefix, LaneLimits limits) {
  // The index is taken before the push below: lane 0 exists from construction, so the first group
  // gets 1. A duplicate throws before the push, which keeps indices and limits aligned.
  if (!groups_.emplace(prefix, lanes_.size()).second) {
    throw std::logic_error("handlers: route group added twice: " + prefix);
  }
  lanes_.push_back(limits);
}

void Router::OtherRoutes(LaneLimits limits) {
  lanes_[0] = limits;
}

std::vector<LaneLimits> Router::Lanes() const {
  if (groups_.empty()) return {};
  return lanes_;
}

std::size_t Router::lane(const std::string& path) const {
  // The path itself, then each shorter prefix that ends before a "/".
  std::string_view prefix = path;
  // With only "/ombrix" grouped, "/ombrix/zip/x" tries itself, "/ombrix/zip", then "/ombrix" and
  // matches; "/ombrixes" stops at its leading slash and gets lane 0.
  while (!prefix.empty()) {
    if (auto it = groups_.find(prefix); it != groups_.end()) return it->second;
    auto slash = prefix.rfind('/');
    if (slash == std::string_view::npos || slash == 0) break;
    prefix = prefix.substr(0, slash);
  }
  return 0;
}

RequestPlan Router::Plan(const Context& ctx) const {
  auto it = routes_.find(RouteView(ctx.Method(), ctx.Path()));
  // No route: the 404 answer, made at once.
  if (it == routes_.end()) return RequestPlan{.quick = true};
  return RequestPlan{.quick = it->second.dispatch == Dispatch::Quick,
                     .lane = lane(ctx.Path()),
                     .takesBodyFailure = it->second.body == BodyFailure::Handler};
}

void Router::Serve(Context& ctx) const {
  // Refusal comes before the look-up, so an unknown path also gets 401, and neither answer here
  // passes through the middlewares.
  if (gate_ && !gate_(ctx)) {
    ctx.JSON(401, nlohmann::json{{"status", "error"}, {"error", "unauthorized"}});
    return;
  }
  auto it = routes_.find(RouteView(ctx.Method(), ctx.Path()));
  if (it == routes_.end()) {
    ctx.Data(404, kRawTextType, kNotFoundText);
    return;
  }
  // Runs middleware i, whose next runs i + 1, the last one's next runs the handler. Each next
  // holds two words, which a std::function keeps without allocating.
  struct Chain {
    const std::vector<Middleware>& middlewares;
    const HandlerFunc& handler;
    Context& ctx;
    void step(std::size_t i) const {
      if (i == middlewares.size()) return handler(ctx);
      // The lambda points at a Chain on Serve's stack, so a middleware must call next before it
      // returns and never keep it. One that doesn't call it skips the handler.
      middlewares[i](ctx, [this, i] { step(i + 1); });
    }
  };
  Chain{middlewares_, it->second.handler, ctx}.step(0);
}

Middleware Recovery() {
  return [](Context& ctx, const std::function<void()>& next) {
    try {
      next();
    } catch (...) {
      auto error = std::make_shared<HandlerPanic>(errortypes::FaultText(std::current_exception()));
      logger::Error("handlers: Handler panic", {{"error", errortypes::ErrorPtr(error)}});
      if (!ctx.Written()) ctx.ResetAnswer(500);
    }
  };
}

Middleware Errors() {
  return [](Context& ctx, const std::function<void()>& next) {
    // A fault thrown by next skips the loop below and travels on to the middleware outside.
    next();
    for (const auto& error : ctx.Errors())
      logger::Error("handlers: Handler error", {{"error", error}});
  };
}

}  // namespace vpnombrix::http
