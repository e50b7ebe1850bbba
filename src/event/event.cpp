#include "event/event.hpp"

#include <array>
#include <atomic>
#include <iterator>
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

// Never destroyed: detached publisher and listener threads may still reach it at exit.
Registry& TheRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

std::atomic<std::chrono::system_clock::rep> lastAwake{
    std::chrono::system_clock::now().time_since_epoch().count()};

// A wake-up only posts work to its writer. One that threw would leave its listener waiting
// for a wake-up that never comes and skip the other listeners' ones, so it ends the program
// instead of failing quietly.
void callWakeUp(const Listener::WakeUp& wakeUp) noexcept {
  wakeUp();
}

}  // namespace

Json Payload::ToJson() const {
  if (const auto* value = std::get_if<Json>(&v_)) return *value;
  if (const auto* live = std::get_if<std::shared_ptr<const JsonSource>>(&v_)) {
    return *live ? (*live)->ToJson() : Json(nullptr);
  }
  return Json(nullptr);
}

// The publications' way into a listener's queue.
class Bus {
 public:
  static std::shared_ptr<const Listener::WakeUp> Deliver(Listener& listener, EventPtr event) {
    return listener.deliver(std::move(event));
  }
};

namespace {

// Hands the record to every registered listener, then calls the wake-ups that became due.
void publishRecord(const EventPtr& published) {
  // Wake-ups are called once the registry is released, so a writer's wake-up can never hold
  // up Listen or Close, nor deadlock by calling them. The first few are kept on the stack, so
  // that a publication allocates nothing for them.
  constexpr std::size_t kOnStack = 16;
  std::array<std::shared_ptr<const Listener::WakeUp>, kOnStack> first;
  std::size_t count = 0;
  std::vector<std::shared_ptr<const Listener::WakeUp>> more;
  {
    Registry& registry = TheRegistry();
    std::shared_lock lock(registry.mutex);
    for (const auto& listener : registry.listeners) {
      auto wakeUp = Bus::Deliver(*listener, published);
      if (!wakeUp) continue;
      if (count < kOnStack) {
        first[count++] = std::move(wakeUp);
      } else {
        more.push_back(std::move(wakeUp));
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) callWakeUp(*first[i]);
  for (const auto& wakeUp : more) callWakeUp(*wakeUp);
}

}  // namespace

void Event::Publish() && {
  Id = utils::Uuid();
  publishRecord(std::make_shared<const Event>(std::move(*this)));
}

void Publish(std::string type, Payload data) {
  auto published = std::make_shared<Event>();
  published->Id = utils::Uuid();
  published->Type = std::move(type);
  published->Data = std::move(data);
  publishRecord(std::move(published));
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
  // The check and the registration are one step under the registry's lock, which Close also
  // holds while it marks the listener closed: a Close can no longer slip in between and leave
  // a closed listener registered for ever.
  Registry& registry = TheRegistry();
  std::unique_lock registryLock(registry.mutex);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  registry.listeners.insert(shared_from_this());
}

void Listener::Close() {
  std::vector<EventPtr> dropped;
  std::shared_ptr<const WakeUp> wakeUp;
  {
    Registry& registry = TheRegistry();
    std::unique_lock registryLock(registry.mutex);
    registry.listeners.erase(shared_from_this());
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    head_ = 0;
    wakeUp = std::move(wakeUp_);
  }
  ready_.notify_all();
  if (wakeUp) callWakeUp(*wakeUp);
  // The dropped events (and the live objects they refer to) are released here, outside every
  // lock of the bus.
}

void Listener::SetWakeUp(WakeUp wakeUp) {
  if (!wakeUp) {
    std::lock_guard lock(mutex_);
    wakeUp_.reset();
    return;
  }
  auto shared = std::make_shared<const WakeUp>(std::move(wakeUp));
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      now = true;
    } else {
      wakeUp_ = shared;
      // Events that arrived before the wake-up was installed must not wait for the next one.
      if (!emptyLocked() && !woken_) now = woken_ = true;
    }
  }
  if (now) callWakeUp(*shared);
}

std::shared_ptr<const Listener::WakeUp> Listener::deliver(EventPtr event) {
  std::shared_ptr<const WakeUp> wakeUp;
  bool wasEmpty = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    wasEmpty = emptyLocked();
    queue_.push_back(std::move(event));
    if (wakeUp_ && !woken_) {
      woken_ = true;
      wakeUp = wakeUp_;
    }
  }
  // Only a consumer blocked in Receive waits, and only on an empty queue: an event added to a
  // queue that already held some wakes nobody, so a burst costs one wake-up, not one each.
  if (wasEmpty) ready_.notify_one();
  return wakeUp;
}

bool Listener::TakeAll(std::vector<EventPtr>& into) {
  into.clear();
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (head_ == 0) {
    into.swap(queue_);
  } else {
    into.assign(std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(head_)),
                std::make_move_iterator(queue_.end()));
    queue_.clear();
    head_ = 0;
  }
  woken_ = false;
  return true;
}

std::optional<std::vector<EventPtr>> Listener::TakeAll() {
  std::vector<EventPtr> events;
  if (!TakeAll(events)) return std::nullopt;
  return events;
}

EventPtr Listener::popLocked() {
  EventPtr event = std::move(queue_[head_++]);
  if (emptyLocked()) {
    queue_.clear();  // keeps its memory for what comes next
    head_ = 0;
    woken_ = false;
  } else if (head_ >= 1024 && head_ * 2 >= queue_.size()) {
    // A consumer that never quite catches up: the taken half goes, so the vector does not grow
    // without end.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return event;
}

std::optional<EventPtr> Listener::Receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !emptyLocked(); });
  if (closed_) return std::nullopt;
  return popLocked();
}

std::optional<EventPtr> Listener::ReceiveFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, timeout, [&] { return closed_ || !emptyLocked(); }) || closed_) {
    return std::nullopt;
  }
  return popLocked();
}

bool Listener::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Listener::Pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size() - head_;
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
