// The operations of the provider's API: each fills its parameters, sends them through one of
// the transport operations with its fixed time limit and decodes the answer leniently.
#include <algorithm>
#include <cstdio>

#include "logger/logger.hpp"
#include "provider/client.hpp"
#include "provider/decode.hpp"
#include "utils/text.hpp"

namespace vpnombrix::provider {
namespace {

constexpr int kShortLimit = 5;       // seconds: Do operations
constexpr int kServerIPsLimit = 10;  // seconds: DoRaw of the allowed addresses
constexpr int kZipLinkLimit = 30;    // seconds: DoAll of the archive link

using decode::Json;

// Null passes because decodeObject gives it a meaning of its own; a list, text or number is
// refused with a DecodeError. It throws instead of returning a Result, so it has to run inside
// decode::Decoding, as every caller here does, directly or through decodePromoS.
Json objectOrNull(const std::string& body, const char* what) {
  Json json = decode::Parse(body);
  if (!json.is_object() && !json.is_null())
    throw decode::DecodeError(
        fmt::format("json: cannot decode the {} answer: not an object", what));
  return json;
}

// Keeps every value as text; promo converts twelve of them to integers afterwards. The keys mix
// two spellings, random_from beside afterStarts, and ToJson(Promo) in records.cpp writes the same
// ones, so look at both when a key changes.
PromoS decodePromoS(const std::string& body) {
  Json json = objectOrNull(body, "promotion");
  PromoS p;
  decode::Text(json, "id", p.ID);
  decode::Text(json, "url", p.URL);
  decode::Text(json, "times", p.Times);
  decode::Text(json, "random", p.Random);
  decode::Text(json, "random_from", p.RandomFrom);
  decode::Text(json, "random_to", p.RandomTo);
  decode::Text(json, "timeout", p.Timeout);
  decode::Text(json, "afterStarts", p.AfterStarts);
  decode::Text(json, "afterConnects", p.AfterConnects);
  decode::Text(json, "afterDays", p.AfterDays);
  decode::Text(json, "onStart", p.OnStart);
  decode::Text(json, "onConnect", p.OnConnect);
  decode::Text(json, "onClose", p.OnClose);
  return p;
}

}  // namespace

// Builds a new map on each call, so what one operation adds never reaches another's request.
// Setting method, key or version again in an operation would replace the value given here.
Params OmbrixAPI::base(const std::string& method) const {
  return Params{{"method", {method}}, {"key", {ombrixKey_}}, {"version", {ombrixVersion_}}};
}

// Reads plain comma-separated text, not JSON. Blanks are cut from the two ends only; one beside an
// inner comma stays in its piece. For the body "a,,b\n" trimming leaves end at 4, two commas make
// count 3, and the pieces are "a", "" and "b". An empty body gives one empty piece, not an empty
// list.
errortypes::Result<std::vector<std::string>> OmbrixAPI::ServerIPs() {
  logger::Debug("OmbrixAPI: ServerIPs");
  auto body = DoRaw(base("allowedIp"), "", kServerIPsLimit);
  if (!body) return errortypes::Fail(body.error());
  const std::string& text = *body;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  // Counted before anything is built: every piece, even an empty one, costs a text of its own.
  const auto count =
      static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(begin),
                                          text.begin() + static_cast<std::ptrdiff_t>(end), ',')) +
      1;
  // Empty pieces count towards the limit, exactly kMaxServerIPs pieces still pass, and a longer
  // list is refused whole, not cut short.
  if (count > kMaxServerIPs) {
    auto refused = errortypes::PlainCause(fmt::format(
        "OmbrixAPI: the server address list holds more than {} addresses", kMaxServerIPs));
    logger::Error("OmbrixAPI: ServerIPs refused", {{"error", refused}, {"count", count}});
    return errortypes::Fail(refused);
  }
  std::vector<std::string> pieces;
  pieces.reserve(count);
  std::size_t start = begin;
  // i runs up to end itself because no comma follows the last piece; stopping at i < end would
  // lose it.
  for (std::size_t i = begin; i <= end; ++i) {
    if (i == end || text[i] == ',') {
      pieces.emplace_back(text, start, i - start);
      start = i + 1;
    }
  }
  return pieces;
}

// The version arrives as text within an object and goes through TextToInt in the same decoding
// step. ServerNames sends the same get method and differs by its type parameter.
errortypes::Result<std::int32_t> OmbrixAPI::ServerVersion(const std::string& code) {
  logger::Debug("OmbrixAPI: ServerVersion");
  Params params = base("get");
  params["type"] = {"version"};
  params["code"] = {code};
  auto body = Do(std::move(params), "", kShortLimit);
  if (!body) return errortypes::Fail(body.error());
  return decode::Decoding([&] {
    Json json = objectOrNull(*body, "version");
    std::string version;
    decode::Text(json, "version", version);
    return TextToInt(version);
  });
}

// Unlike the other operations, this one returns no error: a failed request and an undecodable
// answer both give an empty map, and only the log texts tell them apart.
std::map<std::string, std::vector<std::string>> OmbrixAPI::Options() {
  logger::Debug("OmbrixAPI: Options");
  auto body = Do(base("server-options"), "", kShortLimit);
  if (!body) {
    logger::Error("Options JSON gettings error", {{"error", body.error()}});
    return {};
  }
  auto options = decode::Decoding(
      [&] { return decode::AsTextListMap(decode::Parse(*body), "the options answer"); });
  if (!options) {
    logger::Error("Options JSON decoding error", {{"error", options.error()}});
    return {};
  }
  // *options is an lvalue, so without the move the whole map would be copied.
  return std::move(*options);
}

errortypes::Result<Whois> OmbrixAPI::Location() {
  logger::Debug("OmbrixAPI: Location");
  auto body = Do(base("whois"), "", kShortLimit);
  if (!body) return errortypes::Fail(body.error());
  return decode::Decoding([&] {
    Json json = objectOrNull(*body, "whois");
    Whois w;
    decode::Flag(json, "green", w.Green);
    decode::Text(json, "ip", w.IP);
    decode::Text(json, "ipv6", w.IPv6);
    decode::Text(json, "iso", w.ISO);
    decode::Text(json, "country", w.Country);
    decode::Text(json, "country_res", w.CountryRes);
    decode::Text(json, "country_flag", w.CountryFlag);
    return w;
  });
}

errortypes::Result<std::vector<std::string>> OmbrixAPI::ServerNames() {
  logger::Debug("OmbrixAPI: ServerNames");
  Params params = base("get");
  params["type"] = {"servers"};
  auto body = Do(std::move(params), "", kShortLimit);
  if (!body) return errortypes::Fail(body.error());
  return decode::Decoding(
      [&] { return decode::AsTextList(decode::Parse(*body), "the server names answer"); });
}

// The only operation here that goes through DoAll. A decoding failure is logged and also returned.
// The Result text of a decoded answer is handed on without being looked at, so success means only
// that the answer could be decoded.
errortypes::Result<ZipLink> OmbrixAPI::ZIPLink(const std::string& mip, const std::string& code) {
  logger::Debug("OmbrixAPI: ZIPLink");
  Params params = base("zip");
  params["code"] = {code};
  auto body = DoAll(mip, std::move(params), "", kZipLinkLimit);
  if (!body) return errortypes::Fail(body.error());
  auto link = decode::Decoding([&] {
    Json json = objectOrNull(*body, "zip link");
    ZipLink z;
    decode::Text(json, "zip", z.ZIP);
    decode::Text(json, "result", z.Result);
    return z;
  });
  if (!link) logger::Error(std::string("ZiplinkError") + link.error()->what());
  return link;
}

errortypes::Result<std::map<std::string, std::string>> OmbrixAPI::GetTimezones() {
  logger::Debug("OmbrixAPI: GetTimezones");
  auto body = Do(base("getTimezones"), "", kShortLimit);
  if (!body) return errortypes::Fail(body.error());
  return decode::Decoding(
      [&] { return decode::AsTextMap(decode::Parse(*body), "the time zones answer"); });
}

namespace {

// Null becomes an empty object, so a successful result is always a JSON object and never null.
errortypes::Result<nlohmann::json> decodeObject(const std::string& body) {
  return decode::Decoding([&] {
    Json json = objectOrNull(body, "port forwarding");
    // Keys in ascending order, as every dictionary answer is written.
    return json.is_null() ? nlohmann::json::object() : nlohmann::json::parse(json.dump());
  });
}

}  // namespace

errortypes::Result<nlohmann::json> OmbrixAPI::PortForwardingOn(const std::string& code) {
  logger::Debug("OmbrixAPI: PortForwardingOn");
  return portForwarding("pf_on", code);
}

errortypes::Result<nlohmann::json> OmbrixAPI::PortForwardingOff(const std::string& code) {
  logger::Debug("OmbrixAPI: PortForwardingOff");
  return portForwarding("pf_off", code);
}

// The answer is printed before decodeObject runs, so one that cannot be decoded still shows on the
// console, while a failed request prints nothing. The flush brings it out at once even when stdout
// is buffered.
errortypes::Result<nlohmann::json> OmbrixAPI::portForwarding(const char* method,
                                                             const std::string& code) {
  Params params = base(method);
  params["code"] = {code};
  auto body = Do(std::move(params), "", kShortLimit);
  if (!body) return errortypes::Fail(body.error());
  // The provider's answer is also printed on the console, as it comes.
  std::fprintf(stdout, "%s\n", body->c_str());
  std::fflush(stdout);
  return decodeObject(*body);
}

// Decodes the answer into the texts of a PromoS, then copies them one by one into a Promo, all but
// the URL through TextToInt. The raw answer is logged only once decoding has succeeded. Nothing
// ties the member lists together: a new member needs a line in decodePromoS, here, in ToJson and
// in Describe.
errortypes::Result<Promo> OmbrixAPI::promo(const char* method, const char* rawLog,
                                           const std::string& code, const std::string& times) {
  Params params = base(method);
  params["code"] = {code};
  params["times"] = {times};
  auto body = Do(std::move(params), "", kShortLimit);
  if (!body) return errortypes::Fail(body.error());
  auto raw = decode::Decoding([&] { return decodePromoS(*body); });
  if (!raw) return errortypes::Fail(raw.error());
  logger::Debug(std::string(rawLog) + utils::OutsideExcerpt(*body));
  const PromoS& s = *raw;
  Promo p;
  p.ID = TextToInt(s.ID);
  p.URL = s.URL;
  p.Times = TextToInt(s.Times);
  p.Random = TextToInt(s.Random);
  p.RandomFrom = TextToInt(s.RandomFrom);
  p.RandomTo = TextToInt(s.RandomTo);
  p.Timeout = TextToInt(s.Timeout);
  p.AfterStarts = TextToInt(s.AfterStarts);
  p.AfterConnects = TextToInt(s.AfterConnects);
  p.AfterDays = TextToInt(s.AfterDays);
  p.OnStart = TextToInt(s.OnStart);
  p.OnConnect = TextToInt(s.OnConnect);
  p.OnClose = TextToInt(s.OnClose);
  return p;
}

errortypes::Result<Promo> OmbrixAPI::GetPromo(const std::string& code, const std::string& times) {
  logger::Debug("OmbrixAPI: GetPromo");
  return promo("promo", "OmbrixAPI: promo raw = ", code, times);
}

// Sent as the method block; the parameters, time limit and decoding are those of GetPromo.
errortypes::Result<Promo> OmbrixAPI::GetPromoWindow(const std::string& code,
                                                    const std::string& times) {
  logger::Debug("OmbrixAPI: GetPromoWindow");
  return promo("block", "OmbrixAPI: promo block raw = ", code, times);
}

}  // namespace vpnombrix::provider
