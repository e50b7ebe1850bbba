#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

extern char** environ;

namespace vpnombrix::tor::testing {
namespace {

bool canConnect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Reads one request: the headers and a Content-Length body; empty when nothing complete came.
std::string readRequest(int fd) {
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
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return {};
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

unsigned short FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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

Origin::Origin(Handler handler) : handler_(std::move(handler)) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 50 && listener_ < 0; ++attempt) {
    host_ = "127." + std::to_string(1 + random() % 254) + "." + std::to_string(random() % 256) +
            "." + std::to_string(1 + random() % 254);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0) {
      listener_ = fd;
    } else {
      ::close(fd);
    }
  }
  if (listener_ < 0) throw std::runtime_error("no loopback address with a free port 80");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

Origin::~Origin() {
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> Origin::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Origin::serve() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request = readRequest(fd);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    auto answer = handler_(request);
    std::size_t sent = 0;
    while (sent < answer.bytes.size()) {
      ssize_t n = ::send(fd, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (answer.hold) {
      held_.push_back(fd);
    } else {
      ::close(fd);
    }
  }
}

std::string PlainAnswer(int status, const std::string& reason, const std::string& body,
                        const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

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
