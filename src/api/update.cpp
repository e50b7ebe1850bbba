// Runs an update installer handed over by the client. The installer runs with the service's
// rights, so only a copy whose code signature checks out is ever started, and the client's
// file is deleted only once the copy has been started.
#include "command/command.hpp"
#include "api/routes.hpp"
#include "logger/logger.hpp"
#include "platform/file.hpp"
#include "platform/private_file.hpp"
#include "platform/signature.hpp"
#include "platform/system.hpp"

namespace vpnombrix::api {
namespace fs = std::filesystem;
namespace {

struct UpdateErrorTag;
using UpdateError = errortypes::ErrorKind<UpdateErrorTag>;

constexpr const char* kCopyName = "ombrixup.exe";
// Installers are tens of megabytes. The name comes from the client, so a FIFO, a device or a
// link is refused rather than waited on, read without end or followed.
constexpr std::uintmax_t kInstallerLimit = std::uintmax_t{1} << 30;

errortypes::ErrorPtr updateError(std::string text) {
  return std::make_shared<UpdateError>(std::move(text));
}

errortypes::Result<std::string> readInstaller(const fs::path& path) {
  auto content = platform::ReadFile(path, kInstallerLimit);
  if (!content) {
    return errortypes::Fail(
        updateError(fmt::format("read {}: {}", path.string(), content.error().message())));
  }
  return std::move(*content);
}

// The copy is a new file that only the service can write, held until it has been started, so
// that what is checked is what runs. An earlier copy (or anything planted under its name) is
// removed first, never reused or written through.
errortypes::Result<platform::PrivateFile> writeCopy(const fs::path& copy,
                                                    const std::string& content) {
  auto file = platform::PrivateFile::Create(copy, content, platform::PrivateFile::Kind::Program);
  if (!file) {
    return errortypes::Fail(
        updateError(fmt::format("write {}: {}", copy.string(), file.error().message())));
  }
  return std::move(*file);
}

void updateGet(Context& ctx, const Services& services) {
  logger::Debug("Handler: /update");
  const nlohmann::json ok{{"status", "ok"}};
  fs::path installer = platform::Utf8Path(ctx.Query("filename"));

  std::string content;
  if (auto read = readInstaller(installer)) {
    content = std::move(*read);
  } else {
    logger::Error("Update file read error", {{"error", read.error()}});
  }

  auto copy = writeCopy(platform::TempDir() / kCopyName, content);
  if (!copy) {
    logger::Error("Update file write error", {{"error", copy.error()}});
    ctx.JSON(200, ok);
    return;
  }

  const auto& deployment = services.Deployment();
  auto check = platform::VerifySignature(copy->Path(),
                                         {deployment.updateTrustAnchor, deployment.updateSigner});
  if (!check.valid) {
    logger::Error(
        "Update signature check failed, installer not started",
        {{"error", updateError(fmt::format("{}: {}", copy->Path().string(), check.reason))}});
    // A copy left behind is never started, and the next update replaces it.
    (void)copy->Discard();
    ctx.JSON(200, ok);
    return;
  }

  std::vector<std::string> args{"/C", "start", copy->Path().string(), "/S"};
  std::string line = "[cmd.exe";
  for (const auto& a : args) line += " " + a;
  line += "]";
  logger::Info(line);
  auto started = command::Command("cmd.exe", args).Start();
  copy->Release();
  if (!started) {
    logger::Error("Update error 4:\n", {{"error", started.error()}});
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

void RegisterUpdate(Router& router, Services& services) {
  router.GET("/update",
             [services = services.shared_from_this()](Context& ctx) { updateGet(ctx, *services); });
}

}  // namespace vpnombrix::api
