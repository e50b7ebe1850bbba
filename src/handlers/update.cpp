// Runs an update installer handed over by the client. The installer runs with the service's
// rights, so only a copy whose code signature checks out is ever started, and the client's
// file is deleted only once the copy has been started.
#include <fstream>
#include <sstream>

#include "command/command.hpp"
#include "handlers/routes.hpp"
#include "logger/logger.hpp"
#include "platform/signature.hpp"
#include "platform/system.hpp"
#include "settings/settings.hpp"

namespace vpnombrix::handlers {
namespace fs = std::filesystem;
namespace {

struct UpdateErrorTag;
using UpdateError = errortypes::ErrorKind<UpdateErrorTag>;

constexpr const char* kCopyName = "ombrixup.exe";

errortypes::ErrorPtr updateError(std::string text) {
  return std::make_shared<UpdateError>(std::move(text));
}

std::error_code lastError(int fallback) {
  return {errno ? errno : fallback, std::generic_category()};
}

std::expected<std::string, errortypes::ErrorPtr> readInstaller(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return std::unexpected(updateError(fmt::format("read {}: is a directory", path.string())));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        updateError(fmt::format("open {}: {}", path.string(), lastError(ENOENT).message())));
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Writes the copy as a new file: an earlier copy (or anything planted under its name) is
// removed first, and the new one is created exclusively, never reused.
errortypes::ErrorPtr writeCopy(const fs::path& copy, const std::string& content) {
  std::error_code ec;
  fs::remove(copy, ec);
  if (ec) return updateError(fmt::format("remove {}: {}", copy.string(), ec.message()));
  std::ofstream out(copy, std::ios::binary | std::ios::out | std::ios::noreplace);
  if (!out) {
    return updateError(fmt::format("open {}: {}", copy.string(), lastError(EEXIST).message()));
  }
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return updateError(fmt::format("write {}: input/output error", copy.string()));
  fs::permissions(copy, fs::perms::all, fs::perm_options::replace, ec);
  return nullptr;
}

void updateGet(Context& ctx) {
  logger::Debug("Handler: /update");
  const nlohmann::json ok{{"status", "ok"}};
  fs::path installer = ctx.Query("filename");

  std::string content;
  if (auto read = readInstaller(installer)) {
    content = std::move(*read);
  } else {
    logger::Error("Update file read error", {{"error", read.error()}});
  }

  fs::path copy = platform::TempDir() / kCopyName;
  if (auto error = writeCopy(copy, content)) {
    logger::Error("Update file write error", {{"error", error}});
    ctx.JSON(200, ok);
    return;
  }

  auto deployment = settings::Get();
  auto check =
      platform::VerifySignature(copy, {deployment->updateTrustAnchor, deployment->updateSigner});
  if (!check.valid) {
    logger::Error("Update signature check failed, installer not started",
                  {{"error", updateError(fmt::format("{}: {}", copy.string(), check.reason))}});
    std::error_code ec;
    fs::remove(copy, ec);
    ctx.JSON(200, ok);
    return;
  }

  std::vector<std::string> args{"/C", "start", copy.string(), "/S"};
  std::string line = "[cmd.exe";
  for (const auto& a : args) line += " " + a;
  line += "]";
  logger::Info(line);
  if (auto ec = command::Command("cmd.exe", args).Start()) {
    logger::Error("Update error 4:\n", {{"error", errortypes::PlainCause(ec)}});
    ctx.JSON(200, ok);
    return;
  }

  std::error_code ec;
  if (!fs::remove(installer, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    logger::Error(
        "Update file remove error",
        {{"error", updateError(fmt::format("remove {}: {}", installer.string(), ec.message()))}});
  }
  ctx.JSON(200, ok);
}

}  // namespace

void RegisterUpdate(Router& router) {
  router.GET("/update", updateGet);
}

}  // namespace vpnombrix::handlers
