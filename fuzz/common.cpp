/*
 * Cuts a fuzzer's bytes into fields, reports broken properties, and provides a scratch folder,
 * loopback sockets and a silenced logger. Input consumes one view from front to back, so the order
 * of calls decides which bytes a field gets. The scratch folder and the logger are set up once per
 * process. Exchange joins the socket helpers into one request and its answer.
 */
#include "common.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "logger/logger.hpp"

namespace vpnombrix::fuzz {

// Ends by abort, so that the fuzzer sees a crash. Exit handlers do not run then, and the scratch
// folder stays behind.
void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n==== fuzz property broken at %s:%d\n%s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string Shown(std::string_view text) {
  constexpr std::size_t kMost = 600;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kMost; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Doubled so that the output is unambiguous: a newline byte shows as \x0A, the four typed
    // characters as \\x0A.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (text.size() > kMost) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::uint8_t Input::Byte() {
  // Used-up input reads as zeros, so a short input is still a valid one.
  if (rest_.empty()) return 0;
  const auto b = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return b;
}

// The separator is dropped and belongs to neither side; without one the part is all that is left.
// The view points into the input's own memory.
std::string_view Input::Part(char separator) {
  const auto at = rest_.find(separator);
  std::string_view part = rest_.substr(0, at);
  rest_ = at == std::string_view::npos ? std::string_view{} : rest_.substr(at + 1);
  return part;
}

std::string_view Input::Take(std::size_t n) {
  std::string_view part = rest_.substr(0, n);
  rest_.remove_prefix(part.size());
  return part;
}

std::string_view Input::Rest() {
  return std::exchange(rest_, std::string_view{});
}

namespace {

// Never deleted, so that the path still exists when the exit handler reads it.
std::filesystem::path* scratch = nullptr;

void removeScratch() {
  if (!scratch) return;
  std::error_code ignored;
  std::filesystem::remove_all(*scratch, ignored);
}

// Renders each entry as the console layout would, and drops it.
class RenderHook : public logger::Hook {
 public:
  // Lists Debug too, so that the formatting of the least urgent entries is exercised as well.
  std::vector<logger::Level> Levels() const override {
    return {logger::Level::Panic, logger::Level::Fatal, logger::Level::Error,
            logger::Level::Warning, logger::Level::Info, logger::Level::Debug};
  }
  void Fire(const logger::Entry& entry) override { rendered_ = logger::FormatConsole(entry); }

 private:
  std::string rendered_;
};

}  // namespace

const std::filesystem::path& ScratchDir() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vpnombrix-fuzz-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) Fail(__FILE__, __LINE__, "no scratch folder: " + pattern);
    scratch = new std::filesystem::path(pattern);
    std::atexit(removeScratch);
  });
  return *scratch;
}

// Binds to port 0, so the system picks a free port, and getsockname reads it back into port. The
// caller closes the socket.
int ListenLoopback(unsigned short& port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(s >= 0, "no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  FUZZ_CHECK(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(s, 64) == 0 &&
                 ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0,
             "cannot listen on 127.0.0.1");
  port = ntohs(address.sin_port);
  return s;
}

int ConnectLoopback(unsigned short port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool SendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the process.
    const auto sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

namespace {

// Waits for something to read; false after `seconds` of silence.
bool readable(int socket, int seconds) {
  pollfd p{socket, POLLIN, 0};
  // A hang-up or socket error also counts as readable; the recv that follows reports it.
  return ::poll(&p, 1, seconds * 1000) > 0;
}

}  // namespace

// False means silence only; a close and a receive error both return true. The time limit starts
// anew with each chunk, and bytes already received stay in into.
bool ReceiveAll(int socket, std::string& into, int seconds) {
  char buffer[16384];
  for (;;) {
    if (!readable(socket, seconds)) return false;
    const auto n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ReceiveExactly(int socket, std::string& into, std::size_t n, int seconds) {
  char buffer[4096];
  while (n > 0) {
    if (!readable(socket, seconds)) return false;
    // Asks for no more than is missing, so later bytes stay in the socket for the next call.
    const auto got = ::recv(socket, buffer, std::min(n, sizeof buffer), 0);
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// No value means that the server went silent, an empty string that it closed without answering.
std::optional<std::string> Exchange(unsigned short port, std::string_view request, int seconds) {
  const int s = ConnectLoopback(port);
  FUZZ_CHECK(s >= 0, "cannot connect to 127.0.0.1:" + std::to_string(port));
  (void)SendAll(s, request);
  ::shutdown(s, SHUT_WR);
  std::string answer;
  const bool ended = ReceiveAll(s, answer, seconds);
  ::close(s);
  if (!ended) return std::nullopt;
  return answer;
}

void QuietLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    logger::SetOutput(nullptr);
    logger::SetLevel(logger::Level::Debug);
    // Must come before AddHook, or it would drop the new hook too.
    logger::ClearHooks();
    logger::AddHook(std::make_shared<RenderHook>());
  });
}

}  // namespace vpnombrix::fuzz
