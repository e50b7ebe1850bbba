// GET "/events": the WebSocket event stream. Every event of the bus goes to the client as a JSON
// text message; a new connection is greeted with the current connection state (published on the
// bus, so every open stream sees it), every "state" message written is followed by a location
// lookup whose answer goes to this connection alone, and pings keep the connection alive. The
// client sends "awake" when it is told to wake up.
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/routes.hpp"
#include "event/event.hpp"
#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "provider/client.hpp"

namespace vpnombrix::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

// The upgrade's own handshake time limit (writing the 101 answer).
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// The client's messages are read in pieces of this size; only a message of exactly "awake"
// matters, so nothing longer is ever held.
constexpr std::size_t kReadPiece = 1024;
constexpr std::string_view kAwake = "awake";
// The longest Sec-WebSocket-Key that Beast takes: the base64 form of 16 bytes.
constexpr std::size_t kMaxKeyLength = 24;
constexpr const char* kPanic = "events: Panic";

errortypes::ErrorPtr errorOf(const std::string& text) {
  return std::make_shared<const errortypes::StackError>(text);
}

// Why an upgrade request is refused, checked as Beast's accept checks it (in the same order,
// with the same answer), so that the refusal is known while the handler still runs.
struct Refusal {
  http::status status;
  websocket::error error;
};

std::optional<Refusal> refusalOf(const Request& req) {
  auto bad = [](websocket::error e) { return Refusal{status::bad_request, e}; };
  auto has = [&](field name, const char* token) -> std::optional<bool> {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return beast_http::token_list{it->value()}.exists(token);
  };
  if (req.version() != 11) return bad(websocket::error::bad_http_version);
  if (req.method() != verb::get) return bad(websocket::error::bad_method);
  if (req.find(field::host) == req.end()) return bad(websocket::error::no_host);
  auto connection = has(field::connection, "upgrade");
  if (!connection) return bad(websocket::error::no_connection);
  if (!*connection) return bad(websocket::error::no_connection_upgrade);
  auto upgrade = has(field::upgrade, "websocket");
  if (!upgrade) return bad(websocket::error::no_upgrade);
  if (!*upgrade) return bad(websocket::error::no_upgrade_websocket);
  auto key = req.find(field::sec_websocket_key);
  if (key == req.end()) return bad(websocket::error::no_sec_key);
  if (key->value().size() > kMaxKeyLength) return bad(websocket::error::bad_sec_key);
  auto version = req.find(field::sec_websocket_version);
  if (version == req.end()) return bad(websocket::error::no_sec_version);
  if (version->value() != "13") {
    return Refusal{status::upgrade_required, websocket::error::bad_sec_version};
  }
  return std::nullopt;
}

errortypes::ErrorPtr upgradeError(const beast::error_code& ec) {
  return errorOf("websocket: upgrade failed: " + ec.message());
}

std::string jsonText(const event::Json& json) {
  return json.dump(-1, ' ', false, event::Json::error_handler_t::replace);
}

void logLocationNotWritten(const errortypes::ErrorPtr& error) {
  logger::Error("Whois WS error", {{"error", error}});
}

class Session;

// The way into a session's strand for the tasks outside it (publishers' wake-ups, location
// lookups). Once closed it posts nothing more, so that nothing reaches an I/O context that the
// server is tearing down; the session closes it as it ends.
class Mailbox {
 public:
  Mailbox(net::any_io_executor executor, std::weak_ptr<Session> session)
      : executor_(std::move(executor)), session_(std::move(session)) {}

  // Runs fn with the session on its strand; false when the mailbox is closed.
  bool Post(std::function<void(Session&)> fn);
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
  const net::any_io_executor executor_;
  const std::weak_ptr<Session> session_;
};

// One event-stream connection, from the WebSocket handshake to its end. Everything but the
// immutable members, the mailbox and the listener (whose own calls are thread-safe) is touched
// only on the connection's strand. One read and one write are in flight at most: the reader reads
// the client's messages piece by piece, and the writer takes the outgoing messages (events,
// pings, location messages) one at a time, each under its own write deadline. Pending operations
// keep the session alive; the first way out (a failed read or write, a deadline, the server's
// shutdown) stops the timers, closes the socket and the listener and drops what is queued.
class Session : public Upgraded, public std::enable_shared_from_this<Session> {
 public:
  Session(beast::tcp_stream stream, Request request, std::shared_ptr<Services> services,
          bool refused)
      : ws_(std::move(stream)),
        executor_(ws_.get_executor()),
        services_(std::move(services)),
        timings_(services_->Timings()),
        request_(std::move(request)),
        refused_(refused),
        listener_(refused ? nullptr : event::NewListener()),
        pingTimer_(executor_),
        readTimer_(executor_),
        writeTimer_(executor_) {}

  ~Session() override {
    // Ended without running finish (the server's I/O stopped first): nothing may post here any
    // more, and the listener must not stay registered.
    if (mailbox_) mailbox_->Close();
    closeListener();
  }

  // Starts the handshake on the connection's strand (the caller is on it).
  void Start() {
    mailbox_ = std::make_shared<Mailbox>(executor_, weak_from_this());
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // No limit: a long message is read and dropped piece by piece rather than failing the
    // connection.
    ws_.read_message_max(0);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong)
        readDeadline_ = Clock::now() + timings_.eventsPongWait;
    });
    // A refused request gets Beast's own refusal answer from the accept.
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      self->guarded([&] { self->onAccepted(ec); });
    });
  }

  // The server's shutdown, from any thread: nothing more is posted or delivered from now on,
  // and the connection closes on its strand.
  void Close() override {
    mailbox_->Close();
    closeListener();
    net::post(executor_, [self = shared_from_this()] {
      self->guarded([&] { self->finish("the server is shutting down"); });
    });
  }

  // A location answer from a lookup task, to be written after what is already queued.
  void QueueLocation(std::string text) {
    if (ended_) return logLocationNotWritten(endError());
    out_.push_back(Outgoing{.kind = Kind::Location, .text = std::move(text)});
    pump();
  }

  void OnEvents() {
    eventsWaiting_ = true;
    pump();
  }

  // Runs a step of the session under its failure handler: a fault ends the connection.
  template <typename Fn>
  void guarded(Fn&& fn) {
    try {
      std::forward<Fn>(fn)();
    } catch (...) {
      logger::LogPanic(kPanic, std::current_exception());
      finish("the connection failed");
    }
  }

 private:
  enum class Kind { Event, Location, Ping };
  struct Outgoing {
    Kind kind = Kind::Event;
    event::EventPtr event{};
    // A location message's JSON (an event's, once its write starts).
    std::string text{};
  };

  void onAccepted(beast::error_code ec) {
    request_ = {};
    if (refused_) {
      // The refusal went out and the handler logged it.
      return finish("the upgrade was refused");
    }
    if (ec) {
      // The handler found nothing wrong with the request; the handshake failed all the same.
      logger::Error("handlers: Handler error", {{"error", upgradeError(ec)}});
      return finish(ec.message());
    }
    // The server shut down during the handshake.
    if (listenerClosed_) return finish("the server is shutting down");
    readDeadline_ = Clock::now() + timings_.eventsPongWait;
    watchReadDeadline();
    pingTimer_.expires_after(timings_.eventsPingPeriod);
    waitForPing();
    readNext();

    std::weak_ptr<Mailbox> mailbox = mailbox_;
    listener_->SetWakeUp([mailbox] {
      if (auto m = mailbox.lock()) m->Post([](Session& s) { s.OnEvents(); });
    });
    listener_->Listen();
    // After Listen, so that this connection receives its own greeting.
    spawn([services = services_] {
      std::string state = services->Profiles()->GetOmbrixStatus();
      logger::Info("New connection", {{"state", state}});
      event::Event greeting;
      greeting.Type = "state";
      greeting.Data = event::Json(state);
      std::move(greeting).Publish();
    });
  }

  // The reader: only a whole message of exactly "awake" (text or binary) counts.
  void readNext() {
    ws_.async_read_some(net::buffer(piece_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                          self->guarded([&] { self->onRead(ec, n); });
                        });
  }

  void onRead(beast::error_code ec, std::size_t n) {
    if (ec) return finish(ec.message());
    if (messageSize_ < kAwake.size()) {
      const auto take = static_cast<std::size_t>(
          std::min<std::uint64_t>(n, kAwake.size() - messageSize_));
      head_.append(piece_.data(), take);
    }
    messageSize_ += n;
    if (ws_.is_message_done()) {
      if (messageSize_ == kAwake.size() && head_ == kAwake) {
        event::SetLastAwake(std::chrono::system_clock::now());
      }
      messageSize_ = 0;
      head_.clear();
    }
    readNext();
  }

  // The read deadline: now + pong wait at the start and after every pong.
  void watchReadDeadline() {
    readTimer_.expires_at(readDeadline_);
    readTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->guarded([&] {
        if (ec || self->ended_) return;
        if (Clock::now() >= self->readDeadline_) return self->finish("read deadline exceeded");
        self->watchReadDeadline();
      });
    });
  }

  void waitForPing() {
    pingTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->guarded([&] {
        if (ec || self->ended_) return;
        if (!self->pingQueued_) {
          self->pingQueued_ = true;
          // Ahead of queued messages: the ping keeps its period behind a long backlog.
          self->out_.push_front(Outgoing{.kind = Kind::Ping});
          self->pump();
        }
        self->pingTimer_.expires_at(self->pingTimer_.expiry() + self->timings_.eventsPingPeriod);
        self->waitForPing();
      });
    });
  }

  // The writer. Events stay in the listener's queue until the writer has sent what it holds, so
  // a client that stops reading holds at most one batch here.
  void pump() {
    if (ended_ || writing_) return;
    if (out_.empty() && eventsWaiting_) {
      eventsWaiting_ = false;
      if (!listener_->TakeAll(taken_)) return finish("the listener was closed");
      for (auto& e : taken_) out_.push_back(Outgoing{.kind = Kind::Event, .event = std::move(e)});
      taken_.clear();
    }
    if (out_.empty()) return;
    current_ = std::move(out_.front());
    out_.pop_front();
    writing_ = true;
    writeDeadline_ = Clock::now() + timings_.eventsWriteWait;
    if (!watchingWrites_) watchWriteDeadline();
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t = 0) {
      self->guarded([&] { self->onWritten(ec); });
    };
    switch (current_.kind) {
      case Kind::Ping:
        pingQueued_ = false;
        ws_.async_ping({}, done);
        return;
      case Kind::Event:
        // The event's live data is turned into JSON now, as it is written.
        current_.text = jsonText(current_.event->ToJson());
        break;
      case Kind::Location:
        break;
    }
    ws_.text(true);
    ws_.async_write(net::buffer(current_.text), done);
  }

  // The write deadline: now + write wait at the start of every write. One timer serves every
  // write: it wakes at the deadline of the write it was armed for and then looks at the write in
  // flight, if any, so that a stream of writes costs no timer operation each.
  void watchWriteDeadline() {
    watchingWrites_ = true;
    writeTimer_.expires_at(writeDeadline_);
    writeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->guarded([&] {
        self->watchingWrites_ = false;
        if (ec || self->ended_ || !self->writing_) return;
        if (Clock::now() >= self->writeDeadline_) return self->finish("write deadline exceeded");
        self->watchWriteDeadline();
      });
    });
  }

  void onWritten(beast::error_code ec) {
    writing_ = false;
    Outgoing written = std::move(current_);
    current_ = {};
    if (ec) {
      // A write cut off by the session's own end reports why it ended.
      if (!ended_) finish(ec.message());
      if (written.kind == Kind::Location) logLocationNotWritten(endError());
      return;
    }
    if (written.kind == Kind::Event && written.event->Type == "state") spawnLocation();
    pump();
  }

  void spawnLocation() {
    spawn([services = services_, mailbox = std::weak_ptr<Mailbox>(mailbox_)] {
      auto whois = services->ombrixCli->Location();
      if (!whois) {
        logger::Error("Whois error", {{"error", whois.error()}});
        return;
      }
      // Not published: written to this connection only, with an empty "id".
      event::Event location;
      location.Type = "location";
      location.Data = event::Json(provider::ToJson(*whois));
      auto text = jsonText(location.ToJson());
      auto m = mailbox.lock();
      if (!m || !m->Post([text = std::move(text)](Session& s) mutable {
            s.QueueLocation(std::move(text));
          })) {
        logLocationNotWritten(errorOf("websocket: the connection is closed"));
      }
    });
  }

  // Runs fn as a task of the service, under the stream's failure handler.
  void spawn(std::function<void()> fn) {
    try {
      services_->Tasks()->Spawn(kPanic, std::move(fn));
    } catch (...) {
      logger::LogPanic(kPanic, std::current_exception());
    }
  }

  // Every way out: the timers stop, the socket and the listener close, what is queued is
  // dropped. Operations still in flight complete with an error and let go of the session.
  void finish(const std::string& why) {
    if (ended_) return;
    ended_ = true;
    endReason_ = why;
    mailbox_->Close();
    pingTimer_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
    beast::get_lowest_layer(ws_).close();
    closeListener();
    for (const auto& item : out_) {
      if (item.kind == Kind::Location) logLocationNotWritten(endError());
    }
    out_.clear();
  }

  errortypes::ErrorPtr endError() const {
    return errorOf("websocket: the connection is closed: " + endReason_);
  }

  void closeListener() {
    if (listener_ && !listenerClosed_.exchange(true)) listener_->Close();
  }

  websocket::stream<beast::tcp_stream> ws_;
  const net::any_io_executor executor_;
  const std::shared_ptr<Services> services_;
  const settings::Timings& timings_;
  Request request_;
  const bool refused_;
  const std::shared_ptr<event::Listener> listener_;
  std::atomic<bool> listenerClosed_{false};
  // Set in Start, before anything can reach the session from outside.
  std::shared_ptr<Mailbox> mailbox_;

  net::steady_timer pingTimer_;
  net::steady_timer readTimer_;
  net::steady_timer writeTimer_;
  Clock::time_point readDeadline_;

  // The reader's piece buffer, and the current message's size so far with its first bytes.
  std::array<char, kReadPiece> piece_{};
  std::uint64_t messageSize_ = 0;
  std::string head_;

  std::deque<Outgoing> out_;
  // What the last drain took from the listener, its memory kept from one drain to the next.
  std::vector<event::EventPtr> taken_;
  Outgoing current_;
  bool writing_ = false;
  Clock::time_point writeDeadline_;
  bool watchingWrites_ = false;
  // The listener woke the writer and its queue has not been taken since.
  bool eventsWaiting_ = false;
  bool pingQueued_ = false;
  bool ended_ = false;
  std::string endReason_;
};

bool Mailbox::Post(std::function<void(Session&)> fn) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  net::post(executor_, [session = session_, fn = std::move(fn)] {
    if (auto s = session.lock()) s->guarded([&] { fn(*s); });
  });
  return true;
}

void eventsGet(Context& ctx, const std::shared_ptr<Services>& services) {
  logger::Debug("Handler: /events");
  auto refusal = refusalOf(ctx.Req());
  if (refusal) {
    // Beast answers the refusal when the connection is handed over; the error is logged now.
    ctx.AbortWithError(static_cast<int>(refusal->status),
                       upgradeError(websocket::make_error_code(refusal->error)));
  }
  const bool refused = refusal.has_value();
  ctx.Upgrade(
      [services, refused](beast::tcp_stream stream, Request request) -> std::shared_ptr<Upgraded> {
        auto session =
            std::make_shared<Session>(std::move(stream), std::move(request), services, refused);
        session->Start();
        return session;
      });
}

}  // namespace

void RegisterEvents(Router& router, Services& services) {
  router.GET(
      "/events", [s = services.shared_from_this()](Context& ctx) { eventsGet(ctx, s); },
      Dispatch::Quick);
}

}  // namespace vpnombrix::api
