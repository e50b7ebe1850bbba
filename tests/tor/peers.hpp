#pragma once
// Real peers of the Tor tests on loopback: Debian's SOCKS5 server (danted) standing in for
// Tor's port (on Windows, where no danted runs, a SOCKS5 server of the tests' own in its place),
// a small scripted HTTP origin on port 80 of a loopback address of its own, the console
// (standard error) captured while a test runs, and the events the bus publishes.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event/event.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::tor::testing {

inline constexpr const char* kDanted = "/usr/sbin/danted";

// danted on a free loopback port, allowed to connect to loopback addresses only. On Windows a
// SOCKS5 server of the tests' own in its place, configured alike: CONNECT without
// authentication, to loopback addresses only (IPv4 addresses, or the name "localhost").
class Danted {
 public:
  Danted();
  ~Danted();
  static bool Installed();
  // Why no danted can serve this test (the reason to skip it), or empty when one can.
  static std::string Unavailable();
  // "127.0.0.1:<port>"; empty when it did not come up.
  const std::string& Address() const { return address_; }

 private:
  vpnombrix::testing::TempDir dir_;
  std::string address_;
  int pid_ = -1;
#ifdef _WIN32
  struct Relay;
  std::unique_ptr<Relay> relay_;
#endif
};

// What the origin does with one request (the raw request text): the bytes it answers, and
// whether it then keeps the connection open without a word until the origin ends.
struct OriginAnswer {
  std::string bytes;
  bool hold = false;
};

// An HTTP origin on port 80 of a random 127.x.y.z address. Serves one request per connection.
class Origin {
 public:
  using Handler = std::function<OriginAnswer(const std::string& request)>;
  explicit Origin(Handler handler);
  ~Origin();
  // The address, "127.x.y.z".
  const std::string& Host() const { return host_; }
  std::vector<std::string> Requests() const;

 private:
  void serve();
  Handler handler_;
  std::string host_;
  vpnombrix::testing::sockets::Socket listener_ = vpnombrix::testing::sockets::kInvalid;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<vpnombrix::testing::sockets::Socket> held_;
};

// An answer with a Content-Length body.
std::string PlainAnswer(int status, const std::string& reason, const std::string& body,
                        const std::string& headers = {});

// Standard error redirected to a file while the object lives.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  std::string Text() const;

 private:
  vpnombrix::testing::TempDir dir_;
  int saved_ = -1;
};

// Every event published while the recorder lives, with its data turned into JSON right when it
// is published (the data of Tor's events is the live manager).
class EventRecorder {
 public:
  struct Record {
    std::string type;
    event::Json data;
    std::chrono::steady_clock::time_point at;
  };
  EventRecorder();
  ~EventRecorder();
  std::vector<Record> Records() const;
  // "type" or "type {json}" per event.
  std::vector<std::string> Lines() const;
  // Waits until an event of this type has been recorded count times.
  bool WaitFor(const std::string& type, std::size_t count = 1,
               std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

 private:
  // Shared with the wake-up, which a late publication may still call after the recorder ends.
  struct State {
    std::mutex mutex;
    std::vector<Record> records;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<event::Listener> listener_;
};

// The text of an event as Lines shows it.
std::string Line(const std::string& type, const event::Json& data = nullptr);

// A TCP port that was free a moment ago.
unsigned short FreePort();
// Whether a process with this id exists (and is not a zombie).
bool ProcessAlive(long pid);

}  // namespace vpnombrix::tor::testing
