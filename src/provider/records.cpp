/*
 * Writes the provider's records out, as JSON with the API's key names or as one line of text for
 * the log; ordered_json keeps the keys in the order listed here, where plain nlohmann::json would
 * sort them.
 */
#include "provider/records.hpp"

#include <fmt/format.h>

namespace vpnombrix::provider {

nlohmann::ordered_json ToJson(const Whois& w) {
  return {{"green", w.Green},
          {"ip", w.IP},
          {"ipv6", w.IPv6},
          {"iso", w.ISO},
          {"country", w.Country},
          {"country_res", w.CountryRes},
          {"country_flag", w.CountryFlag}};
}

nlohmann::ordered_json ToJson(const Promo& p) {
  return {{"id", p.ID},
          {"url", p.URL},
          {"times", p.Times},
          {"random", p.Random},
          {"random_from", p.RandomFrom},
          {"random_to", p.RandomTo},
          {"timeout", p.Timeout},
          {"afterStarts", p.AfterStarts},
          {"afterConnects", p.AfterConnects},
          {"afterDays", p.AfterDays},
          {"onStart", p.OnStart},
          {"onConnect", p.OnConnect},
          {"onClose", p.OnClose}};
}

// The doubled braces are fmt's escape for a literal one. Placeholders are filled by position, so
// the arguments must stay in the order of the names.
std::string Describe(const Promo& p) {
  return fmt::format(
      "{{ID:{} URL:{} Times:{} Random:{} RandomFrom:{} RandomTo:{} Timeout:{} AfterStarts:{} "
      "AfterConnects:{} AfterDays:{} OnStart:{} OnConnect:{} OnClose:{}}}",
      p.ID, p.URL, p.Times, p.Random, p.RandomFrom, p.RandomTo, p.Timeout, p.AfterStarts,
      p.AfterConnects, p.AfterDays, p.OnStart, p.OnConnect, p.OnClose);
}

}  // namespace vpnombrix::provider
