#include "peers.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <cstdio>
#include <fstream>
#include <random>

namespace vpnombrix::tor::testing {
namespace {

namespace sockets = vpnombrix::testing::sockets;

[[maybe_unused]] bool canConnect(unsigned short port) {
  sockets::Socket fd = sockets::Open();
  bool ok = sockets::Connect(fd, port);
  sockets::Close(fd);
  return ok;
}

// Reads one request: the headers and a Content-Length body; empty when nothing complete came.
std::string readRequest(sockets::Socket fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    auto end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      auto at = data.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
      if (data.size() >= end + 4 + length) return data;
    }
    if (!sockets::WaitReadable(fd, std::chrono::seconds(5))) return {};
    long n = sockets::Receive(fd, buffer, sizeof buffer);
    if (n <= 0) return {};
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

unsigned short FreePort() {
  sockets::Socket fd = sockets::Open();
  const unsigned short port = sockets::BindLoopback(fd);
  sockets::Close(fd);
  return port;
}

#ifdef _WIN32
bool ProcessAlive(long pid) {
  return !vpnombrix::testing::ProcessGone(pid);
}

bool Danted::Installed() {
  return false;
}

std::string Danted::Unavailable() {
  return "needs danted (Debian's SOCKS5 server, standing in for Tor's port), a Linux program "
         "that has no Windows build to run under Wine";
}

Danted::Danted() = default;
Danted::~Danted() = default;
#else
bool ProcessAlive(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool Danted::Installed() {
  return ::access(kDanted, X_OK) == 0;
}

std::string Danted::Unavailable() {
  return Installed() ? std::string() : "danted (Debian's dante-server) is not installed";
}

Danted::Danted() {
  if (!Installed()) return;
  unsigned short port = FreePort();
  auto config = dir_ / "danted.conf";
  vpnombrix::testing::WriteFile(config, "logoutput: " + (dir_ / "danted.log").string() +
                                            "\n"
                                            "internal: 127.0.0.1 port = " +
                                            std::to_string(port) +
                                            "\n"
                                            "external: 127.0.0.1\n"
                                            "socksmethod: none\n"
                                            "clientmethod: none\n"
                                            "user.privileged: root\n"
                                            "user.unprivileged: nobody\n"
                                            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                            "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                                            "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n");
  std::string configArg = config.string();
  std::string pidArg = (dir_ / "danted.pid").string();
  std::vector<char*> argv{const_cast<char*>(kDanted), const_cast<char*>("-f"),
                          configArg.data(), const_cast<char*>("-p"), pidArg.data(),
                          const_cast<char*>("-N"), const_cast<char*>("2"), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, kDanted, nullptr, nullptr, argv.data(), environ) != 0) return;
  pid_ = pid;
  if (vpnombrix::testing::WaitUntil([&] { return canConnect(port); })) {
    address_ = "127.0.0.1:" + std::to_string(port);
  }
}

Danted::~Danted() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}
#endif

Origin::Origin(Handler handler) : handler_(std::move(handler)) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 50 && listener_ == sockets::kInvalid; ++attempt) {
    host_ = "127." + std::to_string(1 + random() % 254) + "." + std::to_string(random() % 256) +
            "." + std::to_string(1 + random() % 254);
    sockets::Socket fd = sockets::Open();
    if (sockets::Bind(fd, host_, 80) == 80 && sockets::Listen(fd, 64)) {
      listener_ = fd;
    } else {
      sockets::Close(fd);
    }
  }
  if (listener_ == sockets::kInvalid) {
    throw std::runtime_error("no loopback address with a free port 80");
  }
  thread_ = std::thread([this] { serve(); });
}

Origin::~Origin() {
  // A connection of its own ends the origin's wait for the next one.
  stopping_ = true;
  sockets::Socket wake = sockets::Open();
  sockets::Connect(wake, host_, 80);
  thread_.join();
  sockets::Close(wake);
  for (auto fd : held_) sockets::Close(fd);
  sockets::Close(listener_);
}

std::vector<std::string> Origin::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Origin::serve() {
  for (;;) {
    sockets::Socket fd = sockets::Accept(listener_);
    if (stopping_) {
      sockets::Close(fd);
      return;
    }
    if (fd == sockets::kInvalid) continue;
    std::string request = readRequest(fd);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    auto answer = handler_(request);
    std::size_t sent = 0;
    while (sent < answer.bytes.size()) {
      long n = sockets::Send(fd, answer.bytes.data() + sent, answer.bytes.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (answer.hold) {
      held_.push_back(fd);
    } else {
      sockets::Close(fd);
    }
  }
}

std::string PlainAnswer(int status, const std::string& reason, const std::string& body,
                        const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

#ifdef _WIN32
ConsoleCapture::ConsoleCapture() {
  std::fflush(stderr);
  saved_ = ::_dup(2);
  int fd = ::_wopen((dir_ / "console.txt").c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
  ::_dup2(fd, 2);
  ::_close(fd);
}

ConsoleCapture::~ConsoleCapture() {
  std::fflush(stderr);
  ::_dup2(saved_, 2);
  ::_close(saved_);
}
#else
ConsoleCapture::ConsoleCapture() {
  std::fflush(stderr);
  saved_ = ::dup(2);
  int fd = ::open((dir_ / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(fd, 2);
  ::close(fd);
}

ConsoleCapture::~ConsoleCapture() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
}
#endif

std::string ConsoleCapture::Text() const {
  std::fflush(stderr);
  return vpnombrix::testing::ReadFile(dir_ / "console.txt");
}

std::string Line(const std::string& type, const event::Json& data) {
  return data.is_null() ? type : type + " " + data.dump();
}

EventRecorder::EventRecorder() : listener_(event::NewListener()) {
  listener_->SetWakeUp([state = state_, weak = std::weak_ptr<event::Listener>(listener_)] {
    auto listener = weak.lock();
    if (!listener) return;
    std::lock_guard lock(state->mutex);
    auto events = listener->TakeAll();
    if (!events) return;
    for (const auto& e : *events) {
      state->records.push_back({e->Type, e->Data.ToJson(), std::chrono::steady_clock::now()});
    }
  });
  listener_->Listen();
}

EventRecorder::~EventRecorder() {
  listener_->Close();
}

std::vector<EventRecorder::Record> EventRecorder::Records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> EventRecorder::Lines() const {
  std::vector<std::string> lines;
  for (const auto& r : Records()) lines.push_back(Line(r.type, r.data));
  return lines;
}

bool EventRecorder::WaitFor(const std::string& type, std::size_t count,
                            std::chrono::milliseconds wait) const {
  return vpnombrix::testing::WaitUntil(
      [&] {
        std::size_t seen = 0;
        for (const auto& r : Records()) seen += r.type == type;
        return seen >= count;
      },
      wait);
}

}  // namespace vpnombrix::tor::testing
