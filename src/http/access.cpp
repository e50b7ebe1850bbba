#include "http/access.hpp"

#include <boost/beast/core/string.hpp>

#include "auth/auth.hpp"
#include "utils/text.hpp"

namespace vpnombrix::http {

std::string PresentedKey(const Context& ctx) {
  auto header = ctx.Req().find(beast_http::field::authorization);
  if (header != ctx.Req().end()) {
    std::string_view value = utils::TrimSpace(header->value());
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme name is case-insensitive.
    if (value.size() > kScheme.size() &&
        boost::beast::iequals(value.substr(0, kScheme.size()), kScheme)) {
      return std::string(utils::TrimSpace(value.substr(kScheme.size())));
    }
    return {};
  }
  if (ctx.Path() == kEventsPath) return ctx.Query("key");
  return {};
}

bool Authorized(const Context& ctx) {
  std::string presented = PresentedKey(ctx);
  return !presented.empty() && auth::Matches(presented);
}

}  // namespace vpnombrix::http
