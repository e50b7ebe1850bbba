#pragma once
// The start that the service commands share: the command's log file opened (emptied) and made
// current while the session lives, the service control tool's path and the install root.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "installer/commands.hpp"
#include "installer/environment.hpp"
#include "installer/log.hpp"

namespace vpnombrix::installer {

class Session {
 public:
  // The session, or the exit status that ends the command: kExitNoLog when the log file
  // cannot be opened, kExitFatal (after logging why) when the install root cannot be made
  // absolute.
  static std::expected<std::unique_ptr<Session>, int> Begin(Logger& log, std::string_view logName,
                                                            const Invocation& invocation) {
    auto file = LogFile::Open(LogPath(logName));
    if (!file) return std::unexpected(kExitNoLog);
    std::unique_ptr<Session> session(new Session(log, *file));
    session->sc_ = ScPath();
    auto root = RootDir(invocation.program);
    if (!root) {
      log.Print({root.error()});
      return std::unexpected(kExitFatal);
    }
    session->root_ = *root;
    return session;
  }

  const std::filesystem::path& Root() const { return root_; }
  const std::string& Sc() const { return sc_; }

 private:
  Session(Logger& log, std::shared_ptr<LogFile> file) : current_(log, std::move(file)) {}

  CurrentLog current_;
  std::string sc_;
  std::filesystem::path root_;
};

}  // namespace vpnombrix::installer
