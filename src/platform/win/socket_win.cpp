// Windows backend of the socket options.
#include <winsock2.h>

#include "platform/socket.hpp"
#include "platform/win/win_util.hpp"

namespace vpnombrix::platform {

std::error_code PrepareListener(std::uintptr_t socket) {
  // Exclusive use: no other socket, of this process or another, can bind the same address and
  // port, not even with SO_REUSEADDR. SO_REUSEADDR itself is never set here: on Windows it would
  // let another program bind the port beside the service and take its connections.
  BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return win::Win32Error(static_cast<DWORD>(::WSAGetLastError()));
  }
  return {};
}

}  // namespace vpnombrix::platform
