#pragma once
// The start that the service commands share: the command's log file opened (emptied) and made
// current while the session lives, the service control tool's path and the install root.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "errortypes/errortypes.hpp"
#include "installer/commands.hpp"
#include "installer/environment.hpp"
#include "installer/log.hpp"

namespace vpnombrix::installer {

struct SessionNoLogTag;
struct SessionNoRootTag;
// The command's log file cannot be opened; the command ends with kExitNoLog.
using SessionNoLogError = errortypes::ErrorKind<SessionNoLogTag>;
// The install root cannot be made absolute (already logged); the command ends with kExitFatal.
using SessionNoRootError = errortypes::ErrorKind<SessionNoRootTag>;

class Session {
 public:
  // The session, or why the command ends: a SessionNoLogError when the log file cannot be
  // opened, a SessionNoRootError (after logging why) when the install root cannot be made
  // absolute. ExitStatus gives the command's exit status for either.
  static errortypes::Result<std::unique_ptr<Session>> Begin(Logger& log, std::string_view logName,
                                                            const Invocation& invocation) {
    auto file = LogFile::Open(LogPath(logName));
    if (!file) {
      return errortypes::Fail(
          std::make_shared<SessionNoLogError>(errortypes::MessageOf(*file.error()), file.error()));
    }
    std::unique_ptr<Session> session(new Session(log, *file));
    session->sc_ = ScPath();
    auto root = RootDir(invocation.program);
    if (!root) {
      log.Print({root.error()});
      return errortypes::Fail(
          std::make_shared<SessionNoRootError>(errortypes::MessageOf(*root.error()), root.error()));
    }
    session->root_ = *root;
    return session;
  }

  // The exit status that ends a command whose session could not begin.
  static int ExitStatus(const errortypes::ErrorPtr& failure) {
    return dynamic_cast<const SessionNoLogError*>(failure.get()) != nullptr ? kExitNoLog
                                                                            : kExitFatal;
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
