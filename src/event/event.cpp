#include "event/event.hpp"

#include <atomic>
#include <set>
#include <shared_mutex>

#include "utils/random.hpp"

namespace vpnombrix::event {
namespace {

// The registry of listeners: read-locked while a publication hands out an event, write-locked
// only for the add and remove of Listen and Close.
struct Registry {
  std::shared_mutex mutex;
  std::set<std::shared_ptr<Listener>> listeners;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::atomic<std::chrono::system_clock::rep> lastAwake{
    std::chrono::system_clock::now().time_since_epoch().count()};

}  // namespace

Json Payload::ToJson() const {
  if (const auto* value = std::get_if<Json>(&v_)) return *value;
  if (const auto* live = std::get_if<std::shared_ptr<const JsonSource>>(&v_)) {
    return *live ? (*live)->ToJson() : Json(nullptr);
  }
  return Json(nullptr);
}

void Event::Init() {
  Id = utils::Uuid();
  auto published = std::make_shared<const Event>(*this);
  Registry& registry = TheRegistry();
  std::shared_lock lock(registry.mutex);
  for (const auto& listener : registry.listeners) listener->Deliver(published);
}

Json Event::ToJson() const {
  Json json;
  json["id"] = Id;
  json["type"] = Type;
  json["data"] = Data.ToJson();
  if (!Location.Empty()) json["location"] = Location.ToJson();
  return json;
}

std::shared_ptr<Listener> Listener::New() {
  return std::shared_ptr<Listener>(new Listener());
}

void Listener::Listen() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  registry.listeners.insert(shared_from_this());
}

void Listener::Close() {
  {
    Registry& registry = TheRegistry();
    std::unique_lock lock(registry.mutex);
    registry.listeners.erase(shared_from_this());
  }
  std::deque<EventPtr> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
}

void Listener::Deliver(EventPtr event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(event));
  }
  ready_.notify_one();
}

std::optional<EventPtr> Listener::Receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  EventPtr event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::optional<EventPtr> Listener::ReceiveFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); }) || closed_) {
    return std::nullopt;
  }
  EventPtr event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

bool Listener::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Listener::Pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t ListenerCount() {
  std::shared_lock lock(TheRegistry().mutex);
  return TheRegistry().listeners.size();
}

std::chrono::system_clock::time_point LastAwake() {
  return std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(lastAwake.load()));
}

void SetLastAwake(std::chrono::system_clock::time_point time) {
  lastAwake.store(time.time_since_epoch().count());
}

}  // namespace vpnombrix::event
