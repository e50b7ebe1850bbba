// The head of a client's request as the control API reads it before anything else: the
// request line and headers (Boost.Beast's parser, with the server's header limit), the target
// (http::ParseTarget, which the server checks first), the path and query of the request context
// (http::Context: UnescapePath, QueryValue, UnescapeQuery) and the access key presented
// (http::PresentedKey, http::Authorized), in process, without a connection.
//
// Properties:
// - a target of a known form splits into a path that begins with "/" and a query, neither with
//   a "#", both taken from the target;
// - the context's path is the target's path decoded (kept as it came when malformed);
// - the query's values decode to what the provider's query encoding (provider::QueryEscape)
//   encodes: decoding then encoding gives the same value, and encoding then decoding too;
// - the key is accepted only when the request presents exactly the access key.

#include <boost/beast/http.hpp>
#include <fstream>
#include <string>

#include "auth/auth.hpp"
#include "common.hpp"
#include "http/access.hpp"
#include "http/context.hpp"
#include "provider/params.hpp"

namespace vpnombrix::fuzz {
namespace {

// The access key of the fuzzing runs: the seeds carry it.
constexpr std::string_view kKey = "FuzzKey0FuzzKey0FuzzKey0FuzzKey0FuzzKey0FuzzKey0FuzzKey0FuzzKey0";

void setKey() {
  static std::once_flag once;
  std::call_once(once, [] {
    QuietLogger();
    const utils::Locations locations(false, ScratchDir() / "root", ScratchDir() / "machine");
    std::filesystem::create_directories(locations.MachineDir());
    std::ofstream(locations.MachineDir() / "auth") << kKey;
    FUZZ_CHECK(auth::Init(locations).has_value() && auth::Key() == kKey, "no access key");
  });
}

// Whether part is a view into whole (an empty part is anywhere).
bool within(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void checkEscapes(std::string_view text) {
  // Decoding then encoding then decoding.
  if (auto decoded = http::UnescapeQuery(text)) {
    const std::string encoded = provider::QueryEscape(*decoded);
    FUZZ_CHECK(http::UnescapeQuery(encoded) == decoded,
               "\"" + Shown(*decoded) + "\" encoded as \"" + Shown(encoded) +
                   "\" decodes otherwise");
  }
  // Encoding then decoding.
  const std::string encoded = provider::QueryEscape(std::string(text));
  FUZZ_CHECK(http::UnescapeQuery(encoded) == std::optional<std::string>(text),
             "\"" + Shown(text) + "\" encoded as \"" + Shown(encoded) + "\" decodes otherwise");
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using fuzz::Shown;
  namespace beast_http = boost::beast::http;
  fuzz::setKey();
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  beast_http::request_parser<beast_http::string_body> parser;
  parser.eager(false);
  parser.header_limit(4096);
  boost::system::error_code ec;
  (void)parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  if (!parser.is_header_done()) {
    // Whatever came as a target at all still goes through the checks below.
    fuzz::checkEscapes(raw.substr(0, 512));
    return 0;
  }
  const auto& head = parser.get();
  const std::string_view target = head.target();
  const auto split = http::ParseTarget(target);
  if (split) {
    FUZZ_CHECK(split->path.starts_with('/') && split->path.find('#') == std::string_view::npos &&
                   split->query.find('#') == std::string_view::npos &&
                   split->path.find('?') == std::string_view::npos,
               "the target \"" + Shown(target) + "\" split into \"" + Shown(split->path) +
                   "\" and \"" + Shown(split->query) + "\"");
    FUZZ_CHECK((split->path == "/" || fuzz::within(split->path, target)) &&
                   fuzz::within(split->query, target),
               "the parts of \"" + Shown(target) + "\" are not of it");
  }

  http::Context ctx(http::Request(head.base()));
  if (split) {
    FUZZ_CHECK(ctx.Path() == http::UnescapePath(split->path).value_or(std::string(split->path)),
               "the context's path \"" + Shown(ctx.Path()) + "\" for \"" + Shown(target) + "\"");
    // Every pair of the query.
    std::string_view query = split->query;
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      const auto eq = pair.find('=');
      fuzz::checkEscapes(pair.substr(0, eq));
      if (eq != std::string_view::npos) fuzz::checkEscapes(pair.substr(eq + 1));
      if (auto name = http::UnescapeQuery(pair.substr(0, eq))) {
        (void)ctx.Query(*name);
        (void)ctx.HasQuery(*name);
      }
    }
  }
  for (const char* key : {"key", "ip", "force", "code", "times", "path", "filename", "tz", "url",
                          "state", "start", "end"}) {
    (void)ctx.Query(key);
  }
  (void)ctx.Header("authorization");

  const std::string presented = http::PresentedKey(ctx);
  const bool authorized = http::Authorized(ctx);
  FUZZ_CHECK(authorized == (presented == fuzz::kKey), "a request presenting \"" + Shown(presented) +
                                                          "\" was " + (authorized ? "" : "not ") +
                                                          "admitted");
  if (authorized && ctx.Path() != http::kEventsPath) {
    FUZZ_CHECK(raw.find(fuzz::kKey) != std::string_view::npos,
               "admitted without the key in the request: " + Shown(raw));
  }
  return 0;
}
