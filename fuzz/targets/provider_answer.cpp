// The provider's answers, decoded by the API operations of the client (provider::OmbrixAPI) as
// they come back from the transport: the client is given a transport that answers every
// request with the input instead of reaching the provider.
//
// Input: one byte choosing the operation and how the transport answers (status 200 mostly,
// sometimes another status or no answer), then the answer's body.
//
// Properties (decoding then encoding gives the same value where both exist):
// - a body that decodes as JSON is written and read back to the same document;
// - the address list, joined again with commas, is the answer without the blanks around it;
// - the location (Whois) written as JSON by provider::ToJson decodes to the same record;
// - the server names, the options and the time zones, written as JSON, decode to the same
//   lists and dictionaries; a port-forwarding answer is written and read back unchanged;
// - a number decoded by TextToInt reads back the same from its decimal text.

#include <mutex>
#include <string>

#include "common.hpp"
#include "provider/client.hpp"
#include "provider/decode.hpp"
#include "utils/text.hpp"

namespace vpnombrix::fuzz {
namespace {

using Json = provider::decode::Json;

struct Rig {
  std::mutex mutex;
  provider::HttpAnswer answer;
  std::shared_ptr<tasks::TaskGroup> tasks = tasks::TaskGroup::Make();
  std::unique_ptr<provider::OmbrixAPI> client;

  Rig() {
    QuietLogger();
    provider::OmbrixAPI::Config config;
    config.addresses = {"127.0.0.1:1"};
    config.clientKey = "fuzz";
    config.cipherKeyHex = std::string(64, 'a');
    config.cipherIvHex = std::string(32, 'b');
    config.trustAnchor = ScratchDir() / "anchor.pem";
    config.tasks = tasks;
    config.transport = [this](const provider::HttpRequest&) {
      std::lock_guard lock(mutex);
      return answer;
    };
    client = std::make_unique<provider::OmbrixAPI>(std::move(config));
  }

  void Answer(provider::HttpAnswer a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
  }
};

// A 200 answer with body.
provider::HttpAnswer answering(std::string body) {
  provider::HttpAnswer answer;
  answer.answered = true;
  answer.status = 200;
  answer.body = std::move(body);
  return answer;
}

std::string written(const auto& json) {
  try {
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    FUZZ_CHECK(false, std::string("decoded JSON cannot be written: ") + e.what());
  }
  return {};
}

void checkNumber(std::int32_t value) {
  FUZZ_CHECK(provider::TextToInt(std::to_string(value)) == value,
             "TextToInt does not read back " + std::to_string(value));
}

// The same body, decoded as a document, written and read back.
void checkDocument(const std::string& body) {
  Json json;
  try {
    json = provider::decode::Parse(body);
  } catch (const provider::decode::DecodeError&) {
    return;
  }
  const std::string text = written(json);
  Json again;
  try {
    again = provider::decode::Parse(text);
  } catch (const provider::decode::DecodeError& e) {
    FUZZ_CHECK(false, "a written document does not decode: " + Shown(text) + ": " + e.what());
  }
  FUZZ_CHECK(again == json, "a document read back differs: " + Shown(text));
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using fuzz::Shown;
  static fuzz::Rig* rig = new fuzz::Rig();
  fuzz::Input input(data, size);
  const std::uint8_t choice = input.Byte();
  const std::string body(input.Rest());
  provider::HttpAnswer answer = fuzz::answering(body);
  if ((choice >> 4) == 0xE) answer.status = 500;
  if ((choice >> 4) == 0xF) {
    answer.answered = false;
    answer.status = 0;
    answer.error = errortypes::PlainCause("refused");
  }
  rig->Answer(answer);
  auto& cli = *rig->client;

  fuzz::checkDocument(body);
  switch (choice % 10) {
    case 0: {
      auto ips = cli.ServerIPs();
      if (!ips) break;
      std::string joined;
      for (std::size_t i = 0; i < ips->size(); ++i) joined += (i ? "," : "") + (*ips)[i];
      const std::string_view trimmed = utils::TrimSpace(body);
      FUZZ_CHECK(joined == trimmed, "the address list \"" + Shown(body) + "\" joins again as \"" +
                                        Shown(joined) + "\"");
      break;
    }
    case 1:
      if (auto version = cli.ServerVersion("c")) fuzz::checkNumber(*version);
      break;
    case 2: {
      auto options = cli.Options();
      if (options.empty()) break;
      rig->Answer(fuzz::answering(fuzz::written(fuzz::Json(options))));
      FUZZ_CHECK(cli.Options() == options, "options read back differ: " + Shown(body));
      break;
    }
    case 3: {
      auto whois = cli.Location();
      if (!whois) break;
      rig->Answer(fuzz::answering(fuzz::written(provider::ToJson(*whois))));
      auto again = cli.Location();
      FUZZ_CHECK(again && again->Green == whois->Green && again->IP == whois->IP &&
                     again->IPv6 == whois->IPv6 && again->ISO == whois->ISO &&
                     again->Country == whois->Country && again->CountryRes == whois->CountryRes &&
                     again->CountryFlag == whois->CountryFlag,
                 "a location read back differs: " + Shown(body));
      break;
    }
    case 4: {
      auto names = cli.ServerNames();
      if (!names) break;
      rig->Answer(fuzz::answering(fuzz::written(fuzz::Json(*names))));
      auto again = cli.ServerNames();
      FUZZ_CHECK(again && *again == *names, "server names read back differ: " + Shown(body));
      break;
    }
    case 5:
      (void)cli.ZIPLink("127.0.0.1:1", "c");
      break;
    case 6: {
      auto zones = cli.GetTimezones();
      if (!zones || zones->empty()) break;
      rig->Answer(fuzz::answering(fuzz::written(fuzz::Json(*zones))));
      auto again = cli.GetTimezones();
      FUZZ_CHECK(again && *again == *zones, "time zones read back differ: " + Shown(body));
      break;
    }
    case 7: {
      auto forwarding = cli.PortForwardingOn("c");
      if (!forwarding) break;
      const std::string text = fuzz::written(*forwarding);
      FUZZ_CHECK(nlohmann::json::parse(text) == *forwarding,
                 "a port-forwarding answer read back differs: " + Shown(text));
      break;
    }
    case 8:
    case 9: {
      auto promo = choice % 10 == 8 ? cli.GetPromo("c", "1") : cli.GetPromoWindow("c", "1");
      if (!promo) break;
      (void)provider::Describe(*promo);
      (void)fuzz::written(provider::ToJson(*promo));
      for (std::int32_t v : {promo->ID, promo->Times, promo->Random, promo->RandomFrom,
                             promo->RandomTo, promo->Timeout, promo->AfterStarts,
                             promo->AfterConnects, promo->AfterDays, promo->OnStart,
                             promo->OnConnect, promo->OnClose}) {
        fuzz::checkNumber(v);
      }
      break;
    }
  }
  FUZZ_CHECK(rig->tasks->Wait(std::chrono::seconds(30)), "the client's workers did not end");
  return 0;
}
