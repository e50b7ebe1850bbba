#pragma once
// The client of the provider's HTTPS API: the API addresses in rotation, the client key, the
// parameter cipher, and the transport operations on which every API operation is built (Do,
// DoRaw, DoAll), plus the operations themselves.
//
// A client is shared by any number of request tasks: everything is read-only after NewClient
// except the per-address counters of Shuffle, which take their own lock. No lock is held while
// a request is in flight. DoAll's workers, which may outlive their call, are tasks of the group
// the client is given, so that whoever owns the group can wait for them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "errortypes/errortypes.hpp"
#include "provider/archive.hpp"
#include "provider/detector.hpp"
#include "provider/params.hpp"
#include "provider/records.hpp"
#include "provider/transport.hpp"
#include "settings/settings.hpp"
#include "settings/timings.hpp"
#include "tasks/task_group.hpp"

namespace vpnombrix::provider {

inline constexpr const char* kClientVersion = "3.3.6";
inline constexpr const char* kUrlTemplate = "https://%s:443/apiNew.php";
// A Do or DoAll call with a time limit of this many seconds or more takes any body.
inline constexpr int kLongTransferSeconds = 100;
inline constexpr const char* kApiKeyFile = "vokey.tmp";
// The most addresses the provider's address list may hold; a longer answer is refused whole.
inline constexpr std::size_t kMaxServerIPs = 65536;

// The texts of the transport failures, which reach the client unchanged.
inline constexpr const char* kRequestsFailed = "requests to API failed";
inline constexpr const char* kDoAllFailed = "OmbrixAPI: DoAll requests to API failed";

class OmbrixAPI {
 public:
  // Everything a client is made from. Missing settings make every call fail with a clear error
  // before anything is sent.
  struct Config {
    std::vector<std::string> addresses;
    std::string clientKey;
    std::string cipherKeyHex;
    std::string cipherIvHex;
    std::filesystem::path trustAnchor;
    // The length of one second of the operations' time limits (shortened by tests only).
    std::chrono::milliseconds second{std::chrono::seconds(1)};
    // The reachability probes' time limit.
    std::chrono::milliseconds probeTimeout{std::chrono::seconds(3)};
    // One HTTPS attempt; the libcurl transport unless a test puts its own.
    Transport transport = CurlFetch;
    // The group that DoAll's workers run in (the service's one task group).
    std::shared_ptr<tasks::TaskGroup> tasks;
  };

  explicit OmbrixAPI(Config config);

  // The API addresses in try order; counts the first one. The argument is ignored.
  std::vector<std::string> Shuffle(const std::vector<std::string>& vals = {});

  // One request, tried against every address in Shuffle order until one answers acceptably.
  [[nodiscard]] errortypes::Result<std::string> Do(Params params, const std::string& directUrl,
                                                   int timeout);
  // The same without the JSON-shape test.
  [[nodiscard]] errortypes::Result<std::string> DoRaw(Params params, const std::string& directUrl,
                                                      int timeout);
  // One request to the address mip on a worker of the client's task group, raced against the
  // time limit. Every failure, a fault included, is the error kDoAllFailed.
  [[nodiscard]] errortypes::Result<std::string> DoAll(const std::string& mip, Params params,
                                                      const std::string& directUrl, int timeout);

  // The stored API key file's content; the empty text when it is missing.
  std::string GetApiKey() const;

  // The operations of the provider's API.
  [[nodiscard]] errortypes::Result<std::vector<std::string>> ServerIPs();
  [[nodiscard]] errortypes::Result<std::int32_t> ServerVersion(const std::string& code);
  std::map<std::string, std::vector<std::string>> Options();
  [[nodiscard]] errortypes::Result<Whois> Location();
  [[nodiscard]] errortypes::Result<std::vector<std::string>> ServerNames();
  [[nodiscard]] errortypes::Result<ZipLink> ZIPLink(const std::string& mip,
                                                    const std::string& code);
  // On a transport failure the error and an empty dictionary.
  [[nodiscard]] errortypes::Result<std::map<std::string, std::string>> GetTimezones();
  [[nodiscard]] errortypes::Result<nlohmann::json> PortForwardingOn(const std::string& code);
  [[nodiscard]] errortypes::Result<nlohmann::json> PortForwardingOff(const std::string& code);
  [[nodiscard]] errortypes::Result<Promo> GetPromo(const std::string& code,
                                                   const std::string& times);
  [[nodiscard]] errortypes::Result<Promo> GetPromoWindow(const std::string& code,
                                                         const std::string& times);

  // The server list from the account's configuration archive, measured.
  [[nodiscard]] errortypes::Result<std::vector<ZIPEntry>> Configs(const std::string& code);

  // The per-address counters of Shuffle (a copy).
  std::map<std::string, std::int64_t> IPStats() const;
  const std::vector<std::string>& Addresses() const { return ombrixIPs_; }
  std::chrono::milliseconds ProbeTimeout() const { return config_.probeTimeout; }
  // How the client's reachability runs probe: its time limit, lookups in its task group.
  ProbeOptions Probing() const {
    return {.probeTimeout = config_.probeTimeout, .tasks = config_.tasks};
  }

 private:
  enum class Shape { Json, Raw };
  errortypes::Result<std::string> doAttempts(Params params, const std::string& directUrl,
                                             int timeout, Shape shape);
  // The query text, or an error when the client lacks its settings.
  errortypes::Result<std::string> query(const Params& params) const;
  // The settings every request needs, or the error naming what is missing.
  errortypes::ErrorPtr missingSettings() const;
  std::string urlFor(const std::string& address, const std::string& query) const;
  // directLink: url is a link the provider handed out rather than an API address.
  HttpRequest requestFor(std::string url, int timeout, bool directLink) const;
  Params base(const std::string& method) const;
  // "pf_on" and "pf_off": the same request with the account code, the answer echoed.
  errortypes::Result<nlohmann::json> portForwarding(const char* method, const std::string& code);
  errortypes::Result<Promo> promo(const char* method, const char* rawLog, const std::string& code,
                                  const std::string& times);

  const Config config_;
  const std::string ombrixVersion_ = kClientVersion;
  const std::vector<std::string> ombrixIPs_;
  const std::string ombrixAPI_ = kUrlTemplate;
  const std::string ombrixKey_;
  std::optional<Cipher> cipher_;
  errortypes::ErrorPtr cipherError_;

  mutable std::mutex ombrixIPStatsMutex_;
  std::map<std::string, std::int64_t> ombrixIPStats_;
};

// A client from the deployment settings and durations, whose DoAll workers run in tasks.
std::shared_ptr<OmbrixAPI> NewClient(const settings::Deployment& deployment,
                                     const settings::Timings& timings,
                                     std::shared_ptr<tasks::TaskGroup> tasks);

}  // namespace vpnombrix::provider
