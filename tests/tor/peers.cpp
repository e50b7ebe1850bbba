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

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>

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

// The SOCKS5 server in danted's place: one thread accepts, one serves each client and a second
// one per client carries the target's bytes back. The end of one direction is passed on as the
// end of sending to the other side, as danted does.
struct Danted::Relay {
  sockets::Socket listener = sockets::kInvalid;
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  // Every socket open at the moment, shut down at the end so that no relay blocks the stop.
  std::set<sockets::Socket> open;
  std::vector<std::thread> workers;

  void track(sockets::Socket s) {
    std::lock_guard lock(mutex);
    open.insert(s);
  }
  void close(sockets::Socket s) {
    {
      std::lock_guard lock(mutex);
      open.erase(s);
    }
    sockets::Close(s);
  }

  static bool readExactly(sockets::Socket s, unsigned char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      long n = sockets::Receive(s, reinterpret_cast<char*>(data) + done, size - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  static void sendAll(sockets::Socket s, const unsigned char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      long n = sockets::Send(s, reinterpret_cast<const char*>(data) + done, size - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  static void reply(sockets::Socket s, unsigned char code) {
    const unsigned char answer[] = {5, code, 0, 1, 127, 0, 0, 1, 0, 0};
    sendAll(s, answer, sizeof answer);
  }
  // Carries bytes from one socket to the other until the first ends, then ends sending on the
  // second.
  static void carry(sockets::Socket from, sockets::Socket to) {
    char buffer[16384];
    for (long n; (n = sockets::Receive(from, buffer, sizeof buffer)) > 0;) {
      sendAll(to, reinterpret_cast<const unsigned char*>(buffer), static_cast<std::size_t>(n));
    }
    sockets::ShutdownWrite(to);
  }

  // The target of a CONNECT request as an IPv4 address; empty (with the refusal's code) when
  // it names none that this server may reach: danted here passes loopback targets only, and
  // this server looks up no name but "localhost".
  static std::string target(sockets::Socket client, unsigned char type, unsigned char& refusal) {
    std::string address;
    if (type == 1) {
      unsigned char ip[4];
      if (!readExactly(client, ip, 4)) return {};
      address = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                std::to_string(ip[2]) + "." + std::to_string(ip[3]);
    } else if (type == 3) {
      unsigned char length = 0;
      if (!readExactly(client, &length, 1)) return {};
      std::string name(length, '\0');
      if (!readExactly(client, reinterpret_cast<unsigned char*>(name.data()), length)) return {};
      address = name == "localhost" ? "127.0.0.1" : name;
      if (address.empty() || address.find_first_not_of("0123456789.") != std::string::npos) {
        refusal = 4;  // host unreachable
        return {};
      }
    } else {
      refusal = 8;  // address type not supported
      return {};
    }
    if (!address.starts_with("127.")) {
      refusal = 2;  // not allowed by the rules
      return {};
    }
    return address;
  }

  void serve(sockets::Socket client) {
    unsigned char head[2];
    std::vector<unsigned char> methods;
    if (readExactly(client, head, 2) && head[0] == 5) {
      methods.resize(head[1]);
      if (readExactly(client, methods.data(), methods.size())) {
        const bool plain = std::find(methods.begin(), methods.end(), 0) != methods.end();
        const unsigned char choice[] = {5, static_cast<unsigned char>(plain ? 0 : 0xFF)};
        sendAll(client, choice, sizeof choice);
        unsigned char request[4];
        if (plain && readExactly(client, request, 4) && request[0] == 5) {
          unsigned char refusal = 1;
          std::string address = target(client, request[3], refusal);
          unsigned char portBytes[2];
          const bool havePort = readExactly(client, portBytes, 2);
          const auto targetPort = static_cast<unsigned short>(portBytes[0] << 8 | portBytes[1]);
          if (request[1] != 1) {
            reply(client, 7);  // command not supported
          } else if (!havePort || address.empty()) {
            reply(client, refusal);
          } else {
            connect(client, address, targetPort);
          }
        }
      }
    }
    close(client);
  }

  void connect(sockets::Socket client, const std::string& address, unsigned short targetPort) {
    sockets::Socket remote = sockets::Open();
    track(remote);
    if (!sockets::Connect(remote, address, targetPort)) {
      reply(client, 5);  // connection refused
      close(remote);
      return;
    }
    reply(client, 0);
    std::thread back([remote, client] { carry(remote, client); });
    carry(client, remote);
    back.join();
    close(remote);
  }
};

bool Danted::Installed() {
  return true;
}

std::string Danted::Unavailable() {
  return {};
}

Danted::Danted() : relay_(std::make_unique<Relay>()) {
  Relay& relay = *relay_;
  relay.listener = sockets::Open();
  relay.port = sockets::BindLoopback(relay.listener);
  if (relay.port == 0 || !sockets::Listen(relay.listener, 64)) return;
  relay.acceptor = std::thread([&relay] {
    for (;;) {
      sockets::Socket client = sockets::Accept(relay.listener);
      std::lock_guard lock(relay.mutex);
      if (relay.stopping) {
        sockets::Close(client);
        return;
      }
      if (client == sockets::kInvalid) continue;
      relay.open.insert(client);
      relay.workers.emplace_back([&relay, client] { relay.serve(client); });
    }
  });
  address_ = "127.0.0.1:" + std::to_string(relay.port);
}

Danted::~Danted() {
  Relay& relay = *relay_;
  if (relay.acceptor.joinable()) {
    {
      std::lock_guard lock(relay.mutex);
      relay.stopping = true;
      for (auto s : relay.open) sockets::Shutdown(s);
    }
    sockets::Socket wake = sockets::Open();
    sockets::Connect(wake, relay.port);
    relay.acceptor.join();
    sockets::Close(wake);
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(relay.mutex);
    workers.swap(relay.workers);
  }
  for (auto& worker : workers) worker.join();
  sockets::Close(relay.listener);
}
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
