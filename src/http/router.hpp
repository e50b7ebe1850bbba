#pragma once
// The router of the control API: exact, case-sensitive paths per method, a chain of
// middlewares around every matched handler, and an access gate checked before routing. It also
// tells the server how to serve each route (Plan): where its handler runs, in which lane of the
// request tasks, and whether it answers a body that could not be read in full.
//
// Routes and middlewares are installed once at start-up, before the server starts; after
// that the router is only read, by any number of request tasks at once.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/context.hpp"
#include "http/server.hpp"
#include "http/task_pool.hpp"

namespace vpnombrix::http {

using HandlerFunc = std::function<void(Context&)>;
// A middleware runs its part and calls next to run the rest of the chain.
using Middleware = std::function<void(Context&, const std::function<void()>& next)>;
// Decides whether a request may be served at all; false answers 401.
using Gate = std::function<bool(const Context&)>;

// Where a route's handler runs: on a task of its own (any handler that may block: files,
// tools, waits, the provider), or, for handlers that only touch memory, straight on the
// connection's I/O thread, which spares the hand-over to a task and back.
enum class Dispatch { Task, Quick };

// Who answers a request whose body cannot be read in full (too large, malformed, cut off): the
// server (413 or 400, or the connection closes), or the route's handler, which then finds the
// reason in Context::BodyError.
enum class BodyFailure { Server, Handler };

class Router {
 public:
  void Use(Middleware middleware);
  void SetGate(Gate gate);

  // Installs a handler; a second handler for the same method and path is a programming error
  // and throws std::logic_error.
  void Handle(const std::string& method, const std::string& path, HandlerFunc handler,
              Dispatch dispatch = Dispatch::Task, BodyFailure body = BodyFailure::Server);
  void GET(const std::string& path, HandlerFunc handler, Dispatch dispatch = Dispatch::Task) {
    Handle("GET", path, std::move(handler), dispatch);
  }
  void POST(const std::string& path, HandlerFunc handler, BodyFailure body = BodyFailure::Server) {
    Handle("POST", path, std::move(handler), Dispatch::Task, body);
  }
  void Delete(const std::string& path, HandlerFunc handler) {
    Handle("DELETE", path, std::move(handler));
  }

  bool Has(const std::string& method, const std::string& path) const;
  // Whether serving ctx never blocks: a Quick route, or no route at all (the 404 answer).
  bool Quick(const Context& ctx) const;
  // Registered routes as "METHOD path", in registration order.
  std::vector<std::string> Routes() const;

  // Lanes of the request tasks. The routes under prefix ("/ombrix" holds "/ombrix/zip"; a
  // whole path names its route alone) get a lane of their own; the longest prefix decides.
  // Every route under no prefix shares lane 0, limited by OtherRoutes. A prefix given twice is
  // a programming error and throws std::logic_error.
  void Group(const std::string& prefix, LaneLimits limits);
  void OtherRoutes(LaneLimits limits);
  // The lanes for TaskPoolLimits::lanes, by index: lane 0, then one per group in the order
  // added. Empty while there is no group: every route then shares the pool freely.
  std::vector<LaneLimits> Lanes() const;
  // How the server serves ctx: Quick, the lane of its group, and who answers its body failures.
  RequestPlan Plan(const Context& ctx) const;

  // Serves one request: the gate, then the matching route through the middlewares, or 404.
  void Serve(Context& ctx) const;

 private:
  std::vector<Middleware> middlewares_;
  Gate gate_;
  struct Route {
    HandlerFunc handler;
    Dispatch dispatch;
    BodyFailure body;
  };
  std::size_t lane(const std::string& path) const;

  // Routes by (method, path), looked up by views of a request's own strings (no copies). Hashed:
  // a lookup runs for every request, twice (its plan, then its handler).
  using RouteKey = std::pair<std::string, std::string>;
  using RouteView = std::pair<std::string_view, std::string_view>;
  struct RouteHash {
    using is_transparent = void;
    static RouteView view(const RouteKey& key) { return {key.first, key.second}; }
    static RouteView view(const RouteView& key) { return key; }
    template <class K>
    std::size_t operator()(const K& key) const {
      const RouteView v = view(key);
      const std::size_t h = std::hash<std::string_view>{}(v.second);
      return h ^ (std::hash<std::string_view>{}(v.first) + std::size_t{0x9e3779b9} + (h << 6) +
                  (h >> 2));
    }
  };
  struct RouteEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return RouteHash::view(a) == RouteHash::view(b);
    }
  };
  std::unordered_map<RouteKey, Route, RouteHash, RouteEqual> routes_;
  std::vector<std::string> order_;
  // Group prefix to its lane (1 on); lanes_[0] is the other routes' lane.
  std::map<std::string, std::size_t, std::less<>> groups_;
  std::vector<LaneLimits> lanes_{LaneLimits{}};
};

// The answer to a request that matches no route.
inline constexpr const char* kNotFoundText = "404 page not found";

// Outermost middleware: a fault in the rest of the chain is logged as "handlers: Handler
// panic" and answered 500 with an empty body, unless the handler had already written its
// answer, which then stands.
Middleware Recovery();
// Logs every error a handler attached, as "handlers: Handler error", after the handler.
Middleware Errors();

}  // namespace vpnombrix::http
