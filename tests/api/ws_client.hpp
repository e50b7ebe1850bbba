#pragma once
// WebSocket clients of the event stream for the tests and the benchmark: Beast's client over
// loopback, driven by an I/O loop of its own thread (ClientLoop) that any number of clients
// share. A client always has a read in flight, so Beast answers the server's pings by itself;
// text messages queue up for the test, or go to a callback on the loop's thread instead (the
// benchmark's clock).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vpnombrix::testing {

namespace ws_net = boost::asio;
namespace ws_beast = boost::beast;
namespace websocket = boost::beast::websocket;

class ClientLoop {
 public:
  ClientLoop() : thread_([this] { ioc_.run(); }) {}
  ~ClientLoop() {
    work_.reset();
    thread_.join();
  }
  ClientLoop(const ClientLoop&) = delete;
  ClientLoop& operator=(const ClientLoop&) = delete;

  ws_net::io_context& Context() { return ioc_; }

  // Runs fn on the loop's thread and waits for its result.
  template <typename Fn>
  auto Run(Fn&& fn) {
    std::packaged_task<decltype(fn())()> task(std::forward<Fn>(fn));
    auto result = task.get_future();
    ws_net::post(ioc_, [&task] { task(); });
    return result.get();
  }

 private:
  ws_net::io_context ioc_;
  std::optional<ws_net::executor_work_guard<ws_net::io_context::executor_type>> work_{
      ws_net::make_work_guard(ioc_)};
  std::thread thread_;
};

class WsClient {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the loop's thread with each text message as it arrives, in place of the queue.
  using OnText = std::function<void(const std::string&)>;

  // Connects to 127.0.0.1:port and completes the handshake for target (which carries the key);
  // throws boost::system::system_error when either fails.
  WsClient(ClientLoop& loop, unsigned short port, const std::string& target, OnText onText = {})
      : loop_(loop), ws_(loop.Context()), onText_(std::move(onText)) {
    ws_.next_layer().connect(
        ws_net::ip::tcp::endpoint(ws_net::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", target);
    ws_.control_callback([this](websocket::frame_type kind, ws_beast::string_view payload) {
      std::lock_guard lock(mutex_);
      if (kind == websocket::frame_type::ping) pings_.push_back(std::string(payload));
      if (kind == websocket::frame_type::pong) ++pongs_;
      changed_.notify_all();
    });
    loop_.Run([this] {
      read();
      return 0;
    });
  }

  ~WsClient() {
    loop_.Run([this] {
      ws_beast::error_code ignored;
      ws_.next_layer().socket().close(ignored);
      return 0;
    });
    // The read in flight completes (with an error) before the client goes.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_; });
  }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The next text message, or nothing when none comes within wait (or the stream ended).
  std::optional<std::string> NextText(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return !texts_.empty() || closed_; })) {
      return std::nullopt;
    }
    if (texts_.empty()) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return text;
  }
  std::optional<nlohmann::json> Next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto text = NextText(wait);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
  }
  // The next message of type, skipping the others.
  std::optional<nlohmann::json> NextOfType(
      const std::string& type, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + wait;
    while (auto json = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
               std::max(deadline - Clock::now(), Clock::duration::zero())))) {
      if ((*json)["type"] == type) return json;
    }
    return std::nullopt;
  }

  // Sends one message made of pieces (one frame each, the last one ending the message); true
  // once it is written.
  bool Send(std::vector<std::string> pieces, bool binary = false) {
    if (pieces.empty()) pieces.emplace_back();
    auto data = std::make_shared<std::vector<std::string>>(std::move(pieces));
    std::promise<bool> written;
    auto result = written.get_future();
    ws_net::post(loop_.Context(), [this, data, binary, &written] {
      ws_.binary(binary);
      writePiece(data, 0, written);
    });
    return result.get();
  }
  bool Send(std::string message, bool binary = false) {
    return Send(std::vector<std::string>{std::move(message)}, binary);
  }

  // Sends a ping and waits for the server's pong: the server's reader has then taken every
  // message sent before it.
  bool PingPong(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::size_t before;
    {
      std::lock_guard lock(mutex_);
      before = pongs_;
    }
    std::promise<bool> sent;
    auto result = sent.get_future();
    ws_net::post(loop_.Context(), [this, &sent] {
      ws_.async_ping({}, [&sent](ws_beast::error_code ec) { sent.set_value(!ec); });
    });
    if (!result.get()) return false;
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return pongs_ > before; });
  }

  // Waits until the server ends the stream.
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return closed_; });
  }
  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // The payloads of the server's pings so far.
  std::vector<std::string> Pings() const {
    std::lock_guard lock(mutex_);
    return {pings_.begin(), pings_.end()};
  }

 private:
  void read() {
    ws_.async_read(buffer_, [this](ws_beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
        return;
      }
      std::string text = ws_beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (ws_.got_text() && onText_) {
        onText_(text);
      } else if (ws_.got_text()) {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
        changed_.notify_all();
      }
      read();
    });
  }

  void writePiece(const std::shared_ptr<std::vector<std::string>>& data, std::size_t i,
                  std::promise<bool>& written) {
    const bool last = i + 1 == data->size();
    ws_.async_write_some(last, ws_net::buffer((*data)[i]),
                         [this, data, i, last, &written](ws_beast::error_code ec, std::size_t) {
                           if (ec || last) return written.set_value(!ec);
                           writePiece(data, i + 1, written);
                         });
  }

  ClientLoop& loop_;
  websocket::stream<ws_beast::tcp_stream> ws_;
  OnText onText_;
  ws_beast::flat_buffer buffer_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> texts_;
  std::deque<std::string> pings_;
  std::size_t pongs_ = 0;
  bool closed_ = false;
};

}  // namespace vpnombrix::testing
