// Whether standard error is a terminal (POSIX).
#include <unistd.h>

#include "ctl/session.hpp"

namespace vpnombrix::ctl {

bool StderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace vpnombrix::ctl
