#pragma once
// The event bus: everything the client must learn unasked is published as an Event and handed
// to every open event stream's Listener. Publishing never blocks; each listener has its own
// unbounded queue, so nothing is dropped for an open listener and a slow one delays nobody;
// closing a listener releases everything still queued for it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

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

struct Event {
  std::string Id;
  std::string Type;
  Payload Data;
  // Only "state" events carry a location; it is left out of the JSON when empty.
  Payload Location;

  // Publishes the event: sets a new Id and hands a read-only copy to every registered
  // listener. Returns at once. Throws when no random identifier can be made.
  void Init();

  // {"id":..,"type":..,"data":..(null when empty)[,"location":..]}
  Json ToJson() const;
};

using EventPtr = std::shared_ptr<const Event>;

// One subscriber's queue. Receive calls come from the one consumer; deliveries from any task.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // NewListener: a listener with an empty queue, not yet registered.
  static std::shared_ptr<Listener> New();

  // Registers the listener (again is harmless) so it receives every later publication.
  void Listen();
  // Unregisters the listener and closes its queue, dropping what is still queued.
  void Close();

  // The next event; nothing once the listener is closed.
  std::optional<EventPtr> Receive();
  // As Receive, but gives up after timeout (nothing then, with the listener still open).
  std::optional<EventPtr> ReceiveFor(std::chrono::milliseconds timeout);
  bool Closed() const;
  // Events waiting to be taken.
  std::size_t Pending() const;

  // Called by publications: queues the event unless the listener is closed.
  void Deliver(EventPtr event);

 private:
  Listener() = default;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<EventPtr> queue_;
  bool closed_ = false;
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
