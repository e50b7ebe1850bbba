#pragma once
// The router of the control API: exact, case-sensitive paths per method, a chain of
// middlewares around every matched handler, and an access gate checked before routing.
//
// Routes and middlewares are installed once at start-up, before the server starts; after
// that the router is only read, by any number of request tasks at once.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "handlers/context.hpp"

namespace vpnombrix::handlers {

using HandlerFunc = std::function<void(Context&)>;
// A middleware runs its part and calls next to run the rest of the chain.
using Middleware = std::function<void(Context&, const std::function<void()>& next)>;
// Decides whether a request may be served at all; false answers 401.
using Gate = std::function<bool(const Context&)>;

// Where a route's handler runs: on a task of its own (any handler that may block: files,
// tools, waits, the provider), or, for handlers that only touch memory, straight on the
// connection's strand, which spares the hand-over to a task and back.
enum class Dispatch { Task, Quick };

class Router {
 public:
  void Use(Middleware middleware);
  void SetGate(Gate gate);

  // Installs a handler; a second handler for the same method and path is a programming error
  // and throws std::logic_error.
  void Handle(const std::string& method, const std::string& path, HandlerFunc handler,
              Dispatch dispatch = Dispatch::Task);
  void GET(const std::string& path, HandlerFunc handler, Dispatch dispatch = Dispatch::Task) {
    Handle("GET", path, std::move(handler), dispatch);
  }
  void POST(const std::string& path, HandlerFunc handler) {
    Handle("POST", path, std::move(handler));
  }
  void Delete(const std::string& path, HandlerFunc handler) {
    Handle("DELETE", path, std::move(handler));
  }

  bool Has(const std::string& method, const std::string& path) const;
  // Whether serving ctx never blocks: a Quick route, or no route at all (the 404 answer).
  bool Quick(const Context& ctx) const;
  // Registered routes as "METHOD path", in registration order.
  std::vector<std::string> Routes() const;

  // Serves one request: the gate, then the matching route through the middlewares, or 404.
  void Serve(Context& ctx) const;

 private:
  std::vector<Middleware> middlewares_;
  Gate gate_;
  struct Route {
    HandlerFunc handler;
    Dispatch dispatch;
  };
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<std::string> order_;
};

// The answer to a request that matches no route.
inline constexpr const char* kNotFoundText = "404 page not found";

// Outermost middleware: a fault in the rest of the chain is logged as "handlers: Handler
// panic" and answered 500 with an empty body, unless the handler had already written its
// answer, which then stands.
Middleware Recovery();
// Logs every error a handler attached, as "handlers: Handler error", after the handler.
Middleware Errors();

}  // namespace vpnombrix::handlers
