#pragma once
// The event bus: everything the client must learn unasked is published as an Event and handed
// to every open event stream's Listener. Publishing never blocks; each listener has its own
// unbounded queue, so nothing is dropped for an open listener and a slow one delays nobody;
// closing a listener releases everything still queued for it.

#include <array>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vpnombrix::event {

using Json = nlohmann::ordered_json;

// A live object (a profile, the Tor manager) turned into JSON only when an event is written,
// so the JSON shows its state at that moment. ToJson reads the object under its own guard.
class JsonSource {
 public:
  virtual ~JsonSource() = default;
  virtual Json ToJson() const = 0;
};

// An event's data or location: nothing, a JSON value, or a live object.
class Payload {
 public:
  Payload() = default;
  Payload(Json value) : v_(std::move(value)) {}
  Payload(std::shared_ptr<const JsonSource> live) : v_(std::move(live)) {}

  bool Empty() const { return std::holds_alternative<std::monostate>(v_); }
  Json ToJson() const;

 private:
  std::variant<std::monostate, Json, std::shared_ptr<const JsonSource>> v_;
};

// An event's identifier: up to 32 characters (a publication gives 32 lowercase hexadecimal
// digits), kept inside the event, so that it costs the publication no allocation of its own.
class EventId {
 public:
  static constexpr std::size_t kMaxSize = 32;

  EventId() = default;
  // Throws std::length_error for a text longer than kMaxSize.
  EventId(std::string_view text);
  EventId(const char* text) : EventId(std::string_view(text)) {}
  EventId(const std::string& text) : EventId(std::string_view(text)) {}

  std::string_view View() const { return {text_.data(), size_}; }
  std::string Str() const { return std::string(View()); }
  operator std::string_view() const { return View(); }
  bool Empty() const { return size_ == 0; }
  friend bool operator==(const EventId& a, const EventId& b) { return a.View() == b.View(); }

  // A fresh random identifier (utils::UuidInto).
  static EventId Random();

 private:
  std::array<char, kMaxSize> text_{};
  std::uint8_t size_ = 0;
};

struct Event {
  EventId Id;
  std::string Type;
  Payload Data;
  // Only "state" events carry a location; it is left out of the JSON when empty.
  Payload Location;

  // Publishes the event: gives it a new Id and hands it, as one shared read-only record, to
  // every registered listener; the event moves into that record (no copy is made). Returns at
  // once. Throws when no random identifier can be made.
  void Publish() &&;

  // {"id":..,"type":..,"data":..(null when empty)[,"location":..]}
  Json ToJson() const;
};

using EventPtr = std::shared_ptr<const Event>;

// Publishes an event of type with data (none: no data), as Event::Publish does.
void Publish(std::string type, Payload data = {});

// One subscriber's queue. Deliveries come from any task. The consumer is either a thread that
// blocks in Receive, or an asynchronous writer that installs a wake-up with SetWakeUp and then
// takes the whole queue with TakeAll whenever it is woken.
//
// Lock order: the registry's lock before mutex_ (publication, Listen and Close all follow it),
// so a listener is registered only while it is open and never stays registered once closed.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Called when the queue became non-empty, and once more when the listener is closed. It is
  // called without any lock of the bus held, from whichever task published the event (or
  // closed the listener), possibly from two tasks at once, so it should only post work to the
  // writer (e.g. to its strand) and must neither block nor throw. A wake-up issued by a publication
  // just before Close may run after Close's own: the writer learns that the listener is closed from
  // TakeAll, not from the order of wake-ups.
  using WakeUp = std::function<void()>;

  // NewListener: a listener with an empty queue, not yet registered.
  static std::shared_ptr<Listener> New();

  // Registers the listener (again is harmless) so it receives every later publication. A
  // closed listener is never registered again.
  void Listen();
  // Unregisters the listener and closes its queue, dropping what is still queued, wakes a
  // blocked Receive and calls the wake-up once more, then lets go of the wake-up (so a
  // wake-up that holds its writer does not keep it alive).
  void Close();

  // Installs the wake-up. It fires at most once per change of the queue from empty to
  // non-empty: after a wake-up, the next one comes only once the consumer has emptied the
  // queue (TakeAll, or Receive taking the last event). When events are already waiting, or
  // the listener is already closed, it fires at once. An empty function removes the wake-up.
  void SetWakeUp(WakeUp wakeUp);

  // Everything queued, oldest first, without waiting (empty when nothing is queued); nothing
  // once the listener is closed.
  std::optional<std::vector<EventPtr>> TakeAll();
  // The same into a vector of the caller's (emptied first), whose memory the queue keeps in
  // exchange, so that a writer that drains again and again allocates nothing; false once the
  // listener is closed.
  bool TakeAll(std::vector<EventPtr>& into);
  // The next event; nothing once the listener is closed.
  std::optional<EventPtr> Receive();
  // As Receive, but gives up after timeout (nothing then, with the listener still open).
  std::optional<EventPtr> ReceiveFor(std::chrono::milliseconds timeout);
  bool Closed() const;
  // Events waiting to be taken.
  std::size_t Pending() const;

 private:
  friend class Bus;

  Listener() = default;
  // Called by publications, under the registry's lock: queues the event unless the listener
  // is closed, and returns the wake-up that the publication calls once it has released that
  // lock (null when none is due).
  std::shared_ptr<const WakeUp> deliver(EventPtr event);
  // Takes the front event; mutex_ is held and the queue is not empty.
  EventPtr popLocked();
  bool emptyLocked() const { return head_ == queue_.size(); }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  // The queue is queue_[head_..]: events before head_ were taken by Receive. Kept in one
  // vector, which TakeAll swaps out whole, so that queueing allocates only while it grows.
  std::vector<EventPtr> queue_;
  std::size_t head_ = 0;
  bool closed_ = false;
  // Shared so that a delivery can call it after releasing mutex_ while Close lets go of it.
  std::shared_ptr<const WakeUp> wakeUp_;
  // A wake-up was issued for the current non-empty queue and the consumer has not emptied the
  // queue since.
  bool woken_ = false;
};

inline std::shared_ptr<Listener> NewListener() {
  return Listener::New();
}

// Number of registered listeners (for diagnostics and tests).
std::size_t ListenerCount();

// When a client last confirmed that it is awake; the program's start time initially.
std::chrono::system_clock::time_point LastAwake();
void SetLastAwake(std::chrono::system_clock::time_point time);

}  // namespace vpnombrix::event
