#pragma once
// Plain TCP sockets on 127.0.0.1 for test peers (listeners that accept or stay silent, ports that
// refuse, small servers), the same calls on POSIX and on Windows: a descriptor there, a Winsock
// SOCKET here (Winsock is started on first use). Every socket is kept from programs that the
// test starts later (close-on-exec, not inherited), so that a port closes when the test closes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vpnombrix::testing::sockets {

#ifdef _WIN32
using Socket = std::uintptr_t;
inline constexpr Socket kInvalid = ~Socket{0};
#else
using Socket = int;
inline constexpr Socket kInvalid = -1;
#endif

// A new TCP socket for IPv4, or kInvalid.
Socket Open();
// Binds s to 127.0.0.1:port (a free port when port is 0) and returns the port it took, or 0 on
// failure. reuseAddress sets SO_REUSEADDR first, so that a fixed port can be taken again while
// an earlier connection to it lingers (POSIX only: Windows allows that without it, and with it
// would let another socket take the port while this one holds it).
unsigned short BindLoopback(Socket s, unsigned short port = 0, bool reuseAddress = false);
// The same on another IPv4 address (such as 127.x.y.z, loopback too on every system).
unsigned short Bind(Socket s, const std::string& address, unsigned short port,
                    bool reuseAddress = false);
bool Listen(Socket s, int backlog);
// The next connection of a listening socket, or kInvalid.
Socket Accept(Socket listener);
// Connects s to 127.0.0.1:port (or address:port) and waits for the outcome.
bool Connect(Socket s, unsigned short port);
bool Connect(Socket s, const std::string& address, unsigned short port);
// Starts a connection of s to 127.0.0.1:port without waiting for it (s stays non-blocking).
void ConnectWithoutWaiting(Socket s, unsigned short port);
// As recv and send: the byte count, 0 at the end of the stream, negative on failure.
long Receive(Socket s, char* buffer, std::size_t size);
long Send(Socket s, const char* data, std::size_t size);
// Waits until s has something to read (or its end, or an error); false when wait passed first.
bool WaitReadable(Socket s, std::chrono::milliseconds wait);
// Makes a blocked Receive give up after wait.
void SetReceiveTimeout(Socket s, std::chrono::milliseconds wait);
// Shuts both directions down: a peer's or this process's blocked read ends.
void Shutdown(Socket s);
// Ends the sending side: the peer reads the end of the stream, answers can still be read.
void ShutdownWrite(Socket s);
void Close(Socket s);
// The number that OpenSSL's SSL_set_fd takes for s.
int SslFd(Socket s);

}  // namespace vpnombrix::testing::sockets
