#include "http/access.hpp"

#include <boost/beast/core/string.hpp>

#include "auth/auth.hpp"
#include "utils/text.hpp"

namespace vpnombrix::http {

namespace {

// The bearer token of an Authorization header's value; empty for any other scheme.
std::string_view bearerToken(std::string_view value) {
  value = utils::TrimSpace(value);
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme name is case-insensitive.
  if (value.size() > kScheme.size() &&
      boost::beast::iequals(value.substr(0, kScheme.size()), kScheme)) {
    return utils::TrimSpace(value.substr(kScheme.size()));
  }
  return {};
}

}  // namespace

std::string PresentedKey(const Context& ctx) {
  auto header = FindHeader(ctx.Req(), beast_http::field::authorization);
  if (header != ctx.Req().end()) return std::string(bearerToken(header->value()));
  if (ctx.Path() == kEventsPath) return ctx.Query("key");
  return {};
}

bool Authorized(const Context& ctx) {
  if (const auto known = ctx.Access()) return *known;
  bool allowed = false;
  // The usual case, a header, is compared where it lies, without a copy of the key.
  auto header = FindHeader(ctx.Req(), beast_http::field::authorization);
  if (header != ctx.Req().end()) {
    const std::string_view token = bearerToken(header->value());
    allowed = !token.empty() && auth::Matches(token);
  } else {
    const std::string presented = PresentedKey(ctx);
    allowed = !presented.empty() && auth::Matches(presented);
  }
  ctx.SetAccess(allowed);
  return allowed;
}

}  // namespace vpnombrix::http
