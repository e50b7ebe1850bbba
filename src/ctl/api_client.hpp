#pragma once
// The client's side of the control API: one HTTP/1.1 request per connection to 127.0.0.1 with
// the access key as bearer token (Boost.Beast), each step under the request's time limit, and
// the WebSocket event stream with the same key. A connection that cannot be made is told apart
// from a service that fails to answer, because the two end with different exit statuses.

#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "ctl/failure.hpp"

namespace vpnombrix::ctl {

struct Answer {
  int status = 0;
  std::string body;
  std::string contentType;
};

// Closes a followed event stream from another thread (Ctrl+C): Stop may come at any time, also
// before the stream is open, which then ends the follow as soon as it starts.
class StreamStopper {
 public:
  void Stop();
  bool Stopped() const;

 private:
  friend class ApiClient;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  // Set by the follow while its stream is open: asks the stream's own thread to close it.
  std::function<void()> close_;
};

class ApiClient {
 public:
  ApiClient(unsigned short port, std::string key, std::chrono::seconds timeout);

  // Sends one request and reads its answer, whatever its status. Fails with kUnreachable when
  // no connection can be made, with kServiceFailed when the service does not answer in time or
  // closes the connection first.
  Outcome<Answer> Send(boost::beast::http::verb method, std::string_view target,
                       const std::string& body = {}, std::string_view contentType = {}) const;

  // Opens the event stream and hands each message to onMessage until the stream ends. An end
  // asked for through stopper is a success; any other end fails with kUnreachable (the service
  // went away or closed the stream).
  Outcome<> Follow(const std::function<void(const std::string&)>& onMessage,
                   StreamStopper& stopper) const;

  unsigned short Port() const { return port_; }
  std::chrono::seconds Timeout() const { return timeout_; }
  // "127.0.0.1:<port>".
  std::string Address() const;

 private:
  unsigned short port_;
  std::string key_;
  std::chrono::seconds timeout_;
};

// Whether something accepts TCP connections at address ("127.0.0.1:<port>") within limit.
bool Answers(const std::string& address, std::chrono::milliseconds limit);

}  // namespace vpnombrix::ctl
