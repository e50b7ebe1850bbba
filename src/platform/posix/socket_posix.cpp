// POSIX backend of the socket options.
#include <sys/socket.h>

#include <cerrno>

#include "platform/socket.hpp"

namespace vpnombrix::platform {

std::error_code PrepareListener(std::uintptr_t socket) {
  // SO_REUSEADDR on Linux never lets a second socket listen on a port that one already listens
  // on (that takes SO_REUSEPORT, which is not set).
  int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace vpnombrix::platform
