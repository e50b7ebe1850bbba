// The client's configuration text, kept under ProgramData for every user of the machine.
#include <fstream>
#include <sstream>

#include "handlers/routes.hpp"
#include "logger/logger.hpp"
#include "platform/system.hpp"
#include "utils/random.hpp"

namespace vpnombrix::handlers {
namespace fs = std::filesystem;
namespace {

struct ConfigErrorTag;
using ConfigError = errortypes::ErrorKind<ConfigErrorTag>;

errortypes::ErrorPtr ioError(const std::string& op, const fs::path& path, std::error_code ec) {
  return std::make_shared<ConfigError>(fmt::format("{} {}: {}", op, path.string(), ec.message()));
}

fs::path configPath() {
  return fs::path(platform::GetEnvOr("ProgramData")) / "VPNOmbrix" / "vpnoconfig";
}

std::expected<std::string, errortypes::ErrorPtr> readWhole(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return std::unexpected(ioError("read", path, std::make_error_code(std::errc::is_a_directory)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        ioError("open", path, std::error_code(errno ? errno : ENOENT, std::generic_category())));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad())
    return std::unexpected(ioError("read", path, std::make_error_code(std::errc::io_error)));
  return content.str();
}

// Replaces the file in one step: the text goes to a fresh file beside it, which is then
// renamed over the old one, so a crash leaves the old or the new text, never a part.
errortypes::ErrorPtr replaceFile(const fs::path& path, const std::string& content) {
  auto suffix = utils::RandStr(8);
  if (!suffix) return suffix.error();
  fs::path temporary = path;
  temporary += ".tmp-" + *suffix;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::out | std::ios::noreplace);
    if (!out) {
      return ioError("open", temporary,
                     std::error_code(errno ? errno : EACCES, std::generic_category()));
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return ioError("write", temporary, std::make_error_code(std::errc::io_error));
    }
  }
  std::error_code ec;
  fs::permissions(temporary,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  fs::perm_options::replace, ec);
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return ioError("rename", path, ec);
  }
  return nullptr;
}

void configurationGet(Context& ctx) {
  logger::Debug("Handler: /configuration");
  fs::path path = configPath();
  std::string fallback = ctx.Query("path");
  logger::Debug("Config read: " + path.string() + "; fallback: " + fallback);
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
  // by the server itself.
  if (auto error = replaceFile(path, ctx.Body())) {
    logger::Error("Configuration write error", {{"error", error}});
  }
}

}  // namespace

void RegisterConfiguration(Router& router) {
  router.GET("/configuration", configurationGet);
  router.POST("/configuration", configurationPost);
}

}  // namespace vpnombrix::handlers
