// Whether standard error is a console (Windows).
#include <io.h>
#include <stdio.h>

#include "ctl/session.hpp"

namespace vpnombrix::ctl {

bool StderrIsTerminal() {
  return ::_isatty(::_fileno(stderr)) != 0;
}

}  // namespace vpnombrix::ctl
