// The JSON body of the "/vpn/stop" route, through the whole route (DELETE, the router with
// its middlewares) with no profile registered, so that a decoded body ends in "Profile not
// found". "/vpn/start" decodes its body with the same function, then starts OpenVPN and probes
// the configuration's server, which a fuzzer must not do.
//
// Properties: "/vpn/stop" answers 400 with a JSON error for a body that is not a JSON object,
// and for any other body either that or 500 "Profile not found"; its answer is JSON.

#include <string>

#include "api/routes.hpp"
#include "api/services.hpp"
#include "common.hpp"

namespace vpnombrix::fuzz {
namespace {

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
  fuzz::vpnStop(*rig, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
