// The client's configuration text, kept under ProgramData for every user of the machine.
#include "api/routes.hpp"
#include "logger/logger.hpp"
#include "platform/file.hpp"
#include "platform/system.hpp"

namespace vpnombrix::api {
namespace fs = std::filesystem;
namespace {

struct ConfigErrorTag;
using ConfigError = errortypes::ErrorKind<ConfigErrorTag>;

errortypes::ErrorPtr ioError(const std::string& op, const fs::path& path, std::error_code ec) {
  return std::make_shared<ConfigError>(fmt::format("{} {}: {}", op, path.string(), ec.message()));
}

fs::path configPath() {
  return platform::Utf8Path(platform::GetEnvOr("ProgramData")) / "VPNOmbrix" / "vpnoconfig";
}

// The client's configuration is small; anything bigger, or anything but a regular file (a FIFO
// would hold the task for ever, a device would never end), is refused as a read failure.
constexpr std::uintmax_t kConfigLimit = 8u << 20;

errortypes::Result<std::string> readWhole(const fs::path& path) {
  auto content = platform::ReadFile(path, kConfigLimit);
  if (!content) return errortypes::Fail(ioError("read", path, content.error()));
  return std::move(*content);
}

void configurationGet(Context& ctx) {
  logger::Debug("Handler: /configuration");
  fs::path path = configPath();
  const fs::path fallback = platform::Utf8Path(ctx.Query("path"));
  logger::Debug("Config read: " + path.string() + "; fallback: " + fallback.string());
  auto content = readWhole(path);
  if (content) {
    ctx.Data(200, kRawTextType, std::move(*content));
    return;
  }
  logger::Error("Configuration read error", {{"error", content.error()}});
  std::error_code ec;
  if (fallback.empty() || !fs::exists(fallback, ec)) {
    ctx.Data(200, kRawTextType, "");
    return;
  }
  auto alternative = readWhole(fallback);
  if (!alternative) {
    logger::Error("Configuration fallback read error", {{"error", alternative.error()}});
    ctx.Data(200, kRawTextType, "");
    return;
  }
  ctx.Data(200, kRawTextType, std::move(*alternative));
}

void configurationPost(Context& ctx) {
  logger::Debug("Handler: /configuration");
  fs::path path = configPath();
  logger::Debug("Config write: " + path.string() + ";");
  // The body was read whole before the handler; a body the server could not read was answered
  // by the server itself. The file is replaced in one durable step, so a crash leaves the old
  // or the new text, never a part.
  auto written =
      platform::ReplaceFileContent(path, ctx.Body(), platform::FileAccess::OwnerWriteAllRead);
  if (!written) {
    logger::Error("Configuration write error", {{"error", ioError("write", path, written.error())}});
  }
}

}  // namespace

void RegisterConfiguration(Router& router, Services&) {
  // A crash or "/restart" in the middle of a write leaves its temporary file behind.
  if (std::size_t removed = platform::RemoveReplaceLeftovers(configPath())) {
    logger::Info("Configuration: removed unfinished writes", {{"count", removed}});
  }
  router.GET("/configuration", configurationGet);
  router.POST("/configuration", configurationPost);
}

}  // namespace vpnombrix::api
