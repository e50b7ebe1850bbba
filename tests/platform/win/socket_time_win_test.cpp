// Listener sockets and code-address look-ups on Windows.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/socket.hpp"
#include "platform/time.hpp"

namespace vpnombrix::platform {
namespace {

// Keeps Winsock started for its own lifetime. Declare it before the first socket call.
class Winsock {
 public:
  Winsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { ::WSACleanup(); }
};

TEST(PrepareListenerWin, NoOtherSocketCanBindThePort) {
  Winsock winsock;
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  ASSERT_FALSE(PrepareListener(static_cast<std::uintptr_t>(listener)));
  // Both start at the opposite of what is expected, so a getsockopt that fails and writes nothing
  // fails the test.
  BOOL exclusive = FALSE;
  BOOL reuse = TRUE;
  int size = sizeof exclusive;
  ::getsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &size);
  size = sizeof reuse;
  ::getsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse), &size);
  EXPECT_TRUE(exclusive);
  EXPECT_FALSE(reuse);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the system picks a free one. getsockname below writes the real port
  // into address, and the intruder then aims at exactly that.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  // Another socket, even one that asks to share the address, cannot bind it.
  SOCKET intruder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL on = TRUE;
  ::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  // On Windows SO_REUSEADDR alone can let a second socket take a port in use; the exclusive option
  // on the listener is what prevents it.
  EXPECT_NE(::bind(intruder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::closesocket(intruder);
  ::closesocket(listener);

  EXPECT_TRUE(PrepareListener(static_cast<std::uintptr_t>(INVALID_SOCKET)));
}

void localFunction() {}

TEST(SymbolAtWin, NamesExportsAndGivesOffsetsInsideTheModule) {
  // A function that the system library exports: its own name, at offset 0 from it.
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  const auto exported =
      reinterpret_cast<std::uintptr_t>(::GetProcAddress(kernel, "GetCurrentProcessId"));
  ASSERT_NE(exported, 0u);
  // One byte past the start, so the look-up must find the export that precedes the address, not
  // just an exact match.
  CodeSymbol symbol = SymbolAt(exported + 1);
  ASSERT_FALSE(symbol.name.empty());
  // An export of kernel32 may be forwarded to another library, so the module is looked up from the
  // address itself. The reference count stays unchanged, so nothing needs to be freed.
  HMODULE holder = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(exported), &holder);
  // Name and offset must lead back to the address. The name itself is not compared, since several
  // exports can share one address.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(::GetProcAddress(holder, symbol.name.c_str())) +
                symbol.offset,
            exported + 1);

  // The test program exports nothing: the offset is from the start of the module.
  const auto local = reinterpret_cast<std::uintptr_t>(&localFunction);
  symbol = SymbolAt(local);
  EXPECT_EQ(symbol.name, "");
  EXPECT_EQ(symbol.offset, local - reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr)));

  // Address 0 lies in no module, and the offset is then 0.
  EXPECT_EQ(SymbolAt(0).offset, 0u);
}

}  // namespace
}  // namespace vpnombrix::platform
