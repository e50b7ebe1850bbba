// The JSON bodies of the control API's routes, as the routes read them:
// - "/ombrix/pinger" (the client's server list): provider::EntriesFromJson, the addresses a
//   measurement would probe, and the answer the route writes (the list's JSON); the probing
//   itself is left out, since it would reach the addresses in the list;
// - "/vpn/stop": the whole route (DELETE, the router with its middlewares) with no profile
//   registered, so that a decoded body ends in "Profile not found". "/vpn/start" decodes its
//   body with the same function, then starts OpenVPN and probes the configuration's server,
//   which a fuzzer must not do.
//
// The work runs on a thread with a stack of kStack bytes: enough for the deepest list the
// service accepts (64 levels of JSON; regressions/json_body/list-written-back-nests-beyond-the-bound) in the
// unoptimised build with AddressSanitizer, where 128 KiB is not, yet far less than a request
// task's stack in the service (1 MiB and more), so that recursion that grows with the input
// exhausts it within inputs of a kilobyte or two instead of a megabyte.
//
// Properties:
// - a server list that decodes is written as JSON and read back to the same list (decoding
//   then encoding gives the same value);
// - "/vpn/stop" answers 400 with a JSON error for a body that is not a JSON object, and for any
//   other body either that or 500 "Profile not found"; its answer is JSON.

#include <pthread.h>

#include <functional>
#include <string>

#include "api/routes.hpp"
#include "api/services.hpp"
#include "common.hpp"
#include "provider/archive.hpp"
#include "provider/detector.hpp"

namespace vpnombrix::fuzz {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStack = 256u << 10;

// Runs fn on a fresh thread with a stack of kStack bytes and waits for it.
void onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int made = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  FUZZ_CHECK(made == 0, "no thread");
  pthread_join(thread, nullptr);
}

struct Rig {
  std::shared_ptr<tasks::TaskGroup> tasks = tasks::TaskGroup::Make();
  std::shared_ptr<api::Services> services;
  http::Router router;

  Rig() {
    QuietLogger();
    const utils::Locations locations(false, ScratchDir() / "root", ScratchDir() / "machine");
    profile::Environment environment;
    environment.tasks = tasks;
    // Only the profiles' registry: the VPN routes use nothing else.
    services = api::Services::New({.locations = locations,
                                   .timings = {},
                                   .deployment = nullptr,
                                   .tasks = tasks,
                                   .profiles = profile::Profiles::New(locations, environment),
                                   .killswitch = nullptr,
                                   .ombrixCli = nullptr,
                                   .providerServerIPs = {},
                                   .torManager = nullptr});
    router.Use(http::Recovery());
    router.Use(http::Errors());
    api::RegisterVPN(router, *services);
  }
};

void serverList(const std::string& body) {
  auto list = provider::EntriesFromJson(body);
  if (!list) return;
  (void)provider::probeAddresses(*list);
  const nlohmann::ordered_json written = provider::ToJson(*list);
  // The route's answer.
  http::Context answer(http::Request{http::verb::post, "/ombrix/pinger", 11});
  answer.JSON(200, nlohmann::ordered_json{{"data", written}, {"status", "ok"}});

  std::string text;
  try {
    text = written.dump();
  } catch (const nlohmann::json::exception& e) {
    FUZZ_CHECK(false, std::string("a decoded list cannot be written: ") + e.what());
  }
  auto again = provider::EntriesFromJson(text);
  FUZZ_CHECK(again.has_value(), "a written list does not decode: " + Shown(text));
  FUZZ_CHECK(provider::ToJson(*again) == written,
             "a list read back differs: " + Shown(text) + " became " +
                 Shown(provider::ToJson(*again).dump()));
}

void vpnStop(Rig& rig, const std::string& body) {
  http::Context ctx(http::Request{http::verb::delete_, "/vpn/stop", 11});
  ctx.SetBody(body);
  rig.router.Serve(ctx);
  const int status = ctx.StatusCode();
  const auto answer = nlohmann::json::parse(ctx.ResponseBody(), nullptr, false);
  FUZZ_CHECK(!answer.is_discarded() && answer.is_object() && answer.contains("error"),
             "\"/vpn/stop\" answered " + std::to_string(status) + " \"" +
                 Shown(ctx.ResponseBody()) + "\"");
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  const bool object = !parsed.is_discarded() && parsed.is_object();
  if (!object) {
    FUZZ_CHECK(status == 400, "\"/vpn/stop\" answered " + std::to_string(status) +
                                  " to a body that is no JSON object");
  } else {
    FUZZ_CHECK(status == 400 || (status == 500 && answer["error"] == "Profile not found"),
               "\"/vpn/stop\" answered " + std::to_string(status) + " \"" +
                   Shown(ctx.ResponseBody()) + "\" with no profile registered");
  }
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  static fuzz::Rig* rig = new fuzz::Rig();
  const std::string body(reinterpret_cast<const char*>(data), size);
  fuzz::onSmallStack([&] {
    fuzz::serverList(body);
    fuzz::vpnStop(*rig, body);
  });
  return 0;
}
