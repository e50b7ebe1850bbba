// The VPN endpoints: start, stop and list profiles, whether any is connected, and "/stop"
// (every profile). They answer with bare JSON objects, not the response envelope.
#include <fmt/format.h>

#include "api/routes.hpp"
#include "logger/logger.hpp"
#include "profile/config.hpp"
#include "profile/registry.hpp"
#include "utils/text.hpp"

namespace vpnombrix::api {
namespace {

using nlohmann::json;

struct DecodeErrorTag;
// The request body is not a profile.
using DecodeError = errortypes::ErrorKind<DecodeErrorTag>;

// The connection settings of a start request.
struct SettingsData {
  bool CustomDNS = false;
  std::string DNS;
  bool HideVPNUsage = false;
  bool BlockIPv6Leak = false;
  std::string Protocol;
  bool KillSwitch = false;
  std::string IP;
};

// The body of "/vpn/start" and "/vpn/stop".
struct ProfileData {
  std::string Id;
  std::string DataTCP;
  std::string DataUDP;
  std::string Username;
  std::string Password;
  bool Reconnect = false;
  bool Timeout = false;
  SettingsData Settings;
};

// The member of object named key: the exact name first, else the first one that differs only
// in letter case. Null when there is none.
const json* member(const json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  auto folded = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (folded(it.key(), key)) return &*it;
  }
  return nullptr;
}

// The failure of a body that is not a profile, for the reason text.
std::unexpected<errortypes::ErrorPtr> invalid(const std::string& text) {
  return errortypes::Fail(std::make_shared<DecodeError>("handlers: Invalid profile: " + text));
}

// Reads member key of object into out when present and not null; a value of another JSON type
// is an error.
template <typename T>
errortypes::Result<> read(const json& object, std::string_view key, T& out) {
  const json* value = member(object, key);
  if (value == nullptr || value->is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!value->is_boolean()) return invalid(fmt::format("\"{}\" is not a boolean", key));
  } else {
    if (!value->is_string()) return invalid(fmt::format("\"{}\" is not a string", key));
  }
  out = value->get<T>();
  return {};
}

errortypes::Result<ProfileData> decode(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return invalid("the body is not JSON");
  if (!parsed.is_object()) return invalid("the body is not a JSON object");
  ProfileData data;
  for (const auto& outcome :
       {read(parsed, "id", data.Id), read(parsed, "data_tcp", data.DataTCP),
        read(parsed, "data_udp", data.DataUDP), read(parsed, "username", data.Username),
        read(parsed, "password", data.Password), read(parsed, "reconnect", data.Reconnect),
        read(parsed, "timeout", data.Timeout)}) {
    if (!outcome) return errortypes::Fail(outcome.error());
  }
  const json* settings = member(parsed, "settings");
  if (settings != nullptr && !settings->is_null()) {
    if (!settings->is_object()) return invalid("\"settings\" is not an object");
    auto& s = data.Settings;
    for (const auto& outcome :
         {read(*settings, "customDns", s.CustomDNS), read(*settings, "dns", s.DNS),
          read(*settings, "hideVpnUsage", s.HideVPNUsage),
          read(*settings, "blockIpv6Leak", s.BlockIPv6Leak),
          read(*settings, "protocol", s.Protocol), read(*settings, "killSwitch", s.KillSwitch),
          read(*settings, "ip", s.IP)}) {
      if (!outcome) return errortypes::Fail(outcome.error());
    }
  }
  return data;
}

// The body of the answer to a body that is not a profile.
void badRequest(Context& ctx, const errortypes::ErrorPtr& error) {
  ctx.AbortWithError(400, error);
  ctx.JSON(400, json{{"error", errortypes::MessageOf(*error)}, {"status", "error"}});
}

void profilePost(Context& ctx, const std::shared_ptr<profile::Profiles>& profiles) {
  logger::Debug("Handler: /vpn/start");
  logger::Debug("VPN CONNECT");
  auto data = decode(ctx.Body());
  if (!data) return badRequest(ctx, data.error());
  const auto& s = data->Settings;
  if (auto dns = utils::TrimSpace(s.DNS);
      s.CustomDNS && !dns.empty() && !profile::IsIPAddress(dns)) {
    // OpenVPN would take anything else on its command line as options of its own.
    return badRequest(ctx,
                      std::make_shared<DecodeError>(
                          "handlers: Invalid profile: \"dns\" is not an IPv4 or IPv6 address"));
  }
  auto created = profile::Profile::New(profiles, {.Id = data->Id,
                                                  .DataTCP = data->DataTCP,
                                                  .DataUDP = data->DataUDP,
                                                  .PreferredProtocol = s.Protocol,
                                                  .Username = data->Username,
                                                  .Password = data->Password,
                                                  .Reconnect = data->Reconnect,
                                                  .KillSwitch = s.KillSwitch,
                                                  .DNS = s.DNS,
                                                  .CustomDNS = s.CustomDNS,
                                                  .HideVPNUsage = s.HideVPNUsage,
                                                  .IP = s.IP});
  logger::Debugf(
      "Redevice profile settings: {{CustomDNS:{} DNS:{} HideVPNUsage:{} BlockIPv6Leak:{} "
      "Protocol:{} KillSwitch:{} IP:{}}}",
      s.CustomDNS, s.DNS, s.HideVPNUsage, s.BlockIPv6Leak, s.Protocol, s.KillSwitch, s.IP);
  created->Init();
  if (auto started = created->Start(data->Timeout); !started) {
    // A configuration that OpenVPN would read otherwise than the rewrite is refused unrun.
    if (std::dynamic_pointer_cast<const profile::ConfigError>(started.error())) {
      return badRequest(ctx, started.error());
    }
    ctx.Error(started.error());
    ctx.Status(500);
    return;
  }
  ctx.JSON(200, json{{"status", "ok"}});
}

void profileDel(Context& ctx, const std::shared_ptr<profile::Profiles>& profiles) {
  logger::Debug("Handler: /vpn/stop");
  logger::Debug("VPN DISCONNECT");
  auto data = decode(ctx.Body());
  if (!data) return badRequest(ctx, data.error());
  auto found = profiles->GetProfile(data->Id);
  if (!found) {
    ctx.JSON(500, json{{"error", "Profile not found"}, {"status", "error"}});
    return;
  }
  if (auto stopped = found->Stop(true); !stopped) {
    ctx.Error(stopped.error());
    ctx.Status(500);
    return;
  }
  ctx.JSON(200, json{{"status", "ok"}});
}

void profileGet(Context& ctx, const std::shared_ptr<profile::Profiles>& profiles) {
  logger::Debug("Handler: /vpn/status");
  // Ordered: each profile's keys keep their order.
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  for (const auto& [id, profile] : profiles->GetProfiles()) answer[id] = profile->ToJson();
  ctx.JSON(200, answer);
}

void statusGet(Context& ctx, const std::shared_ptr<profile::Profiles>& profiles) {
  logger::Debug("Handler: /vpn/connected");
  ctx.JSON(200, json{{"status", profiles->GetStatus()}});
}

}  // namespace

void StopAllProfiles(const profile::Profiles& profiles) {
  for (const auto& [id, profile] : profiles.GetProfiles()) (void)profile->Stop(true);
}

void RegisterStop(Router& router, Services& services) {
  router.POST("/stop", [profiles = services.Profiles()](Context& ctx) {
    logger::Debug("Handler: /stop");
    StopAllProfiles(*profiles);
    ctx.JSON(200, json(nullptr));
  });
}

void RegisterVPN(Router& router, Services& services) {
  auto bind = [profiles = services.Profiles()](auto handler) {
    return [profiles, handler](Context& ctx) { handler(ctx, profiles); };
  };
  router.GET("/vpn/status", bind(profileGet));
  router.POST("/vpn/start", bind(profilePost));
  router.Delete("/vpn/stop", bind(profileDel));
  router.GET("/vpn/connected", bind(statusGet));
}

}  // namespace vpnombrix::api
