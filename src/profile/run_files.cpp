// The files of one OpenVPN run: the rewritten configuration, the credentials and the script
// placeholder, in the temporary folder, named after the profile's identifier and the run's
// protocol.

#include "profile/run_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "profile/config.hpp"
#include "profile/profile.hpp"
#include "profile/registry.hpp"

namespace vpnombrix::profile {
namespace fs = std::filesystem;
namespace {

// A run file's name must stay one plain name inside the temporary folder, whatever the
// client sent as identifier or protocol.
bool plainFileName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool isAlphaNum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// OpenVPN must split both texts into the lines that the rewrite sees, or a directive could
// reach it unseen. Both are checked whichever protocol this run takes, so that a later run of
// the other protocol (the TCP relaunch) cannot be refused where no client waits for the answer.
errortypes::Result<> checkReadable(const Profile::Fields& f) {
  for (const auto& [name, text] : {std::pair{"TCP", &f.DataTCP}, std::pair{"UDP", &f.DataUDP}}) {
    if (auto readable = CheckLinesReadable(*text); !readable) {
      return errortypes::Fail(
          std::make_shared<ConfigError>(fmt::format("profile: Invalid {} configuration: {}", name,
                                                    errortypes::MessageOf(*readable.error()))));
    }
  }
  return {};
}

}  // namespace

bool IsRunFileName(std::string_view name) {
  if (auto temporary = name.find(".tmp-"); temporary != std::string_view::npos) {
    if (temporary + 5 == name.size()) return false;
    name = name.substr(0, temporary);
  }
  for (std::string_view suffix : {".auth", "-block.sh"}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  if (!name.ends_with("-tcp") && !name.ends_with("-udp")) return false;
  name.remove_suffix(4);
  return std::all_of(name.begin(), name.end(), isAlphaNum);
}

std::size_t RemoveRunFiles(const utils::Locations& locations) {
  std::size_t removed = 0;
  logger::Guarded("profile: Remove Run Files Panic", [&] {
    auto dir = locations.TempDir();
    if (!dir) {
      logger::Error("profile: Failed to clear run files", {{"error", dir.error()}});
      return;
    }
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!IsRunFileName(it->path().filename().string())) continue;
      std::error_code kind;
      if (!it->is_symlink(kind) && !it->is_regular_file(kind)) continue;
      std::error_code failure;
      if (fs::remove(it->path(), failure)) {
        ++removed;
      } else if (failure) {
        logger::Error("profile: Failed to remove run file",
                      {{"path", it->path().string()}, {"error", errortypes::PlainCause(failure)}});
      }
    }
    if (ec) {
      logger::Error("profile: Failed to clear run files",
                    {{"error", errortypes::PlainCause(dir->string() + ": " + ec.message())}});
    }
    if (removed > 0) {
      logger::Info("profile: Run files of earlier runs removed", {{"count", removed}});
    }
  });
  return removed;
}

std::string Profile::prepareConfig() {
  std::string config;
  logger::Guarded("profile: Prepare Config Panic", [&] {
    RewriteSettings settings;
    std::string protocol;
    std::string id;
    std::string source;
    Modify([&](Fields& f) {
      // The port is OpenVPN's business: the chosen server is matched by its address alone.
      if (auto colon = f.IP.find(':'); colon != std::string::npos) f.IP.resize(colon);
      settings = {f.CustomDNS, f.HideVPNUsage, f.IP};
      protocol = f.TestingProtocol;
      id = f.Id;
      if (protocol == "tcp") source = f.DataTCP;
      if (protocol == "udp") source = f.DataUDP;
    });
    if (protocol == "tcp") {
      logger::Debug("Trying TCP Protocol (1)");
    } else if (protocol == "udp") {
      logger::Debug("Trying UDP Protocol (1)");
    } else {
      return;
    }
    Lines lines(source);
    rewriteLines(lines, settings);
    // The configuration text comes from outside the service, and OpenVPN runs with the
    // service's privileges: a directive that loads code, runs a program, opens a control
    // channel, includes another file, or writes or sends a file named in the text would let
    // whoever supplied the text act as the service. Such lines become comments (the line
    // stays, so the rewrite keeps its line count).
    for (auto& directive : neutraliseUnsafe(lines)) {
      logger::Warning("profile: Unsafe directive removed",
                      {{"directive", std::move(directive)}, {"profile_id", id}});
    }
    config = lines.Join();
  });
  return config;
}

errortypes::Result<fs::path> Profile::runFilePath(std::string_view suffix,
                                                  const char* failure) const {
  auto dir = registry_->Locations().TempDir();
  if (!dir) return errortypes::Fail(dir.error());
  std::string name = Read([](const Fields& f) { return f.Id + "-" + f.TestingProtocol; });
  name += suffix;
  if (!plainFileName(name)) {
    return errortypes::Fail(std::make_shared<WriteError>(
        failure, errortypes::PlainCause("not a plain file name: " + name)));
  }
  return *dir / name;
}

errortypes::Result<fs::path> Profile::writeRunFile(std::string_view suffix,
                                                   std::string_view content,
                                                   platform::FileAccess access,
                                                   const char* failure) {
  auto path = runFilePath(suffix, failure);
  if (!path) return path;
  auto files = registry_->LockRunFiles();
  // Replaced in one step: a file (or a link) already at the name is never written through,
  // and the new file has only the access given here.
  if (auto written = platform::ReplaceFileContent(*path, content, access); !written) {
    return errortypes::Fail(std::make_shared<WriteError>(
        failure, errortypes::PlainCause(path->string() + ": " + written.error().message())));
  }
  Modify([&](Fields& f) {
    if (std::find(f.remPaths.begin(), f.remPaths.end(), *path) == f.remPaths.end()) {
      f.remPaths.push_back(*path);
    }
  });
  return path;
}

errortypes::Result<fs::path> Profile::write() {
  errortypes::Result<fs::path> result = fs::path();
  logger::Guarded("profile: Write Panic", [&] {
    if (auto readable = Read(checkReadable); !readable) {
      result = errortypes::Fail(readable.error());
      return;
    }
    const std::string config = prepareConfig();
    logger::Debugf("profile: writing config proto:{} len:{}",
                   Read([](const Fields& f) { return f.TestingProtocol; }), config.size());
    result = writeRunFile("", config, platform::FileAccess::OwnerOnly,
                          "profile: Failed to write profile");
  });
  return result;
}

errortypes::Result<fs::path> Profile::writeAuth() {
  errortypes::Result<fs::path> result = fs::path();
  logger::Guarded("profile: Write Auth Panic", [&] {
    const std::string credentials =
        Read([](const Fields& f) { return f.Username + "\n" + f.Password + "\n"; });
    result = writeRunFile(".auth", credentials, platform::FileAccess::OwnerOnly,
                          "profile: Failed to write profile auth");
  });
  return result;
}

errortypes::Result<fs::path> Profile::writeBlock() {
  errortypes::Result<fs::path> result = fs::path();
  logger::Guarded("profile: Write Block Panic", [&] {
    result = writeRunFile("-block.sh", "#!/bin/bash\n", platform::FileAccess::Executable,
                          "profile: Failed to write block script");
  });
  return result;
}

void Profile::removeFiles() {
  auto files = registry_->LockRunFiles();
  auto paths = Modify([](Fields& f) { return std::exchange(f.remPaths, {}); });
  std::vector<fs::path> successors;
  if (auto current = registry_->GetProfile(Id()); current && current.get() != this) {
    successors = current->Read([](const Fields& f) { return f.remPaths; });
  }
  for (const auto& path : paths) {
    if (std::find(successors.begin(), successors.end(), path) != successors.end()) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

}  // namespace vpnombrix::profile
