// The server list of the account: the archive link from one API address at a time, the archive
// itself, its members turned into locations, and their reachability.
#include "logger/logger.hpp"
#include "provider/client.hpp"
#include "provider/detector.hpp"
#include "utils/text.hpp"

namespace vpnombrix::provider {
namespace {

// seconds: long enough that any body of a 200 answer is taken
constexpr int kDownloadLimit = 180;

}  // namespace

errortypes::Result<std::vector<ZIPEntry>> OmbrixAPI::Configs(const std::string& code) {
  logger::Debug("OmbrixAPI: Configs");
  for (const auto& mip : Shuffle()) {
    auto link = ZIPLink(mip, code);
    if (!link) {
      logger::Error("Configs: zip links", {{"ip", mip}, {"error", link.error()}});
      continue;
    }
    logger::Debug("ZIPLink:" + utils::OutsideExcerpt(link->ZIP));
    auto data = Do({}, link->ZIP, kDownloadLimit);
    if (!data) {
      logger::Error("777", {{"ip", mip}, {"error", data.error()}});
      continue;
    }
    auto list = ReadArchive(*data, mip);
    if (!list) {
      // The bytes are worth seeing only when they are not an archive at all.
      if (!std::dynamic_pointer_cast<const ArchiveLimitError>(list.error()))
        logger::Info("ZIP Data", {{"zip data", utils::OutsideExcerpt(*data)}});
      logger::Error("ZIP Data Error", {{"ip", mip}, {"error", list.error()}});
      continue;
    }
    auto whois = Location();
    std::string currentIp = whois ? whois->IP : std::string();
    FastServerDetector(*list, currentIp, true, Probing());
    return std::move(*list);
  }
  return errortypes::Fail(errortypes::PlainCause("all attempts failed"));
}

}  // namespace vpnombrix::provider
