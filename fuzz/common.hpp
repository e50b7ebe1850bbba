#pragma once
// What the fuzz targets share: the check that ends the run on a broken property, a reader that
// cuts an input into the parts a target needs, a scratch folder of the process, and a logger
// that writes nothing yet renders every entry as the log does.
//
// A target runs many inputs in one process (AFL++'s persistent mode, or the replay driver), so
// whatever it sets up once is made on the first input, never before: AFL++ forks the process
// after start-up, and a thread started before the fork would not exist in the copy.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vpnombrix::fuzz {

// Reports a broken property on standard error and aborts, which the fuzzer records as a crash.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

#define FUZZ_CHECK(condition, what)                                                 \
  do {                                                                              \
    if (!(condition)) {                                                             \
      ::vpnombrix::fuzz::Fail(__FILE__, __LINE__, std::string(#condition " -- ") + \
                                                      std::string(what));           \
    }                                                                               \
  } while (0)

// Text with its control bytes and non-ASCII bytes escaped, for a failure message.
std::string Shown(std::string_view text);

// Parts of an input, taken from its front.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool Empty() const { return rest_.empty(); }
  // The next byte; 0 once the input is used up.
  std::uint8_t Byte();
  // The text up to the next separator (which is taken too), or the rest without one.
  std::string_view Part(char separator);
  // The next n bytes, or what is left when fewer are.
  std::string_view Take(std::size_t n);
  // Everything not taken yet.
  std::string_view Rest();

 private:
  std::string_view rest_;
};

// A folder of this process (under TMPDIR), made on first use and removed when the process
// exits normally.
const std::filesystem::path& ScratchDir();

// Loopback sockets of the network targets (127.0.0.1 only). A socket is a file descriptor.
// Listens on a free port of 127.0.0.1; returns the socket and sets port.
int ListenLoopback(unsigned short& port);
// Connects to 127.0.0.1:port; -1 when it cannot.
int ConnectLoopback(unsigned short port);
// Sends every byte (false when the peer is gone).
bool SendAll(int socket, std::string_view bytes);
// Reads until the end of the stream; false when nothing came for `seconds` (a hang).
bool ReceiveAll(int socket, std::string& into, int seconds);
// Reads exactly n bytes; false at the end of the stream or after `seconds` of silence.
bool ReceiveExactly(int socket, std::string& into, std::size_t n, int seconds);
// Connects, sends the request, ends the sending side and reads the whole answer; nothing when
// the answer did not end within `seconds`.
std::optional<std::string> Exchange(unsigned short port, std::string_view request, int seconds);

// Sets the logger up for fuzzing: no console output, every level, and a hook that renders each
// entry as a console line, so that logging outside text is exercised without writing it.
void QuietLogger();

}  // namespace vpnombrix::fuzz
