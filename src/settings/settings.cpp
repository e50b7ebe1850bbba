/*
 * Turns the deployment file into a Deployment. Load reads the bytes and Parse decodes them, with
 * one Read helper call per member. A helper throws ParseError on a wrong type, and Parse catches
 * it and returns an error result. Load logs a missing or malformed file and returns an empty
 * Deployment, so start-up goes on.
 */
#include "settings/settings.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "logger/logger.hpp"
#include "platform/system.hpp"

namespace vpnombrix::settings {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct ParseError {
  std::string reason;
};

// A malformed file; the reason is for people.
std::unexpected<errortypes::ErrorPtr> fail(const std::string& reason) {
  return errortypes::Fail(errortypes::PlainCause(reason));
}

void ReadText(const Json& object, const char* key, std::string& into) {
  auto it = object.find(key);
  // An absent key and an explicit null are treated alike: into keeps what it held.
  if (it == object.end() || it->is_null()) return;
  if (!it->is_string()) throw ParseError{fmt::format("\"{}\" must be a text", key)};
  into = it->get<std::string>();
}

void ReadList(const Json& object, const char* key, std::vector<std::string>& into) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  if (!it->is_array()) throw ParseError{fmt::format("\"{}\" must be a list of texts", key)};
  // Items are appended as they are checked, so a bad third item leaves two behind in into. Parse
  // then drops the whole Deployment.
  for (const auto& item : *it) {
    if (!item.is_string()) throw ParseError{fmt::format("\"{}\" must be a list of texts", key)};
    into.push_back(item.get<std::string>());
  }
}

void ReadPath(const Json& object, const char* key, const fs::path& baseDir, fs::path& into) {
  std::string text;
  ReadText(object, key, text);
  // Empty text counts as absent; joined to baseDir it would name the folder itself.
  if (text.empty()) return;
  fs::path path(text);
  // Normalising works on the text alone, so the file need not exist: "certs/../ca.pem" under "app"
  // becomes "app/ca.pem".
  into = path.is_relative() ? (baseDir / path).lexically_normal() : path;
}

}  // namespace

errortypes::Result<Deployment> Parse(const std::string& text, const fs::path& baseDir) {
  // With exceptions off, bad text gives a discarded value, which is tested first. Comments in the
  // file are accepted.
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (json.is_discarded()) return fail("the file is not valid JSON");
  if (!json.is_object()) return fail("the file must hold a JSON object");
  Deployment d;
  try {
    ReadList(json, "api_addresses", d.apiAddresses);
    ReadText(json, "provider_address", d.providerAddress);
    ReadText(json, "client_key", d.clientKey);
    ReadText(json, "cipher_key_hex", d.cipherKeyHex);
    ReadText(json, "cipher_iv_hex", d.cipherIvHex);
    ReadList(json, "self_test_addresses", d.selfTestAddresses);
    ReadText(json, "resolver_address", d.resolverAddress);
    ReadPath(json, "provider_trust_anchor", baseDir, d.providerTrustAnchor);
    ReadPath(json, "update_trust_anchor", baseDir, d.updateTrustAnchor);
    ReadText(json, "update_signer", d.updateSigner);
  } catch (const ParseError& e) {
    return fail(e.reason);
  }
  return d;
}

Deployment Load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logger::Error("settings: Deployment settings not found, running without them",
                  {{"path", path.string()}});
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = Parse(text.str(), path.parent_path());
  if (!parsed) {
    // The reasons Parse gives name the key concerned but not its value, which keeps the client and
    // cipher keys out of the log.
    logger::Error("settings: Deployment settings malformed, running without them",
                  {{"path", path.string()}, {"reason", parsed.error()->what()}});
    return {};
  }
  return *parsed;
}

fs::path DefaultPath() {
  return platform::ExecutableDir() / kFileName;
}

}  // namespace vpnombrix::settings
