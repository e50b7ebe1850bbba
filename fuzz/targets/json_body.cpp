// The JSON body of "/ombrix/pinger" (the client's server list), as the route reads it:
// provider::EntriesFromJson, the addresses a measurement would probe (probeAddresses), and the
// answer the route writes (the list's JSON, written as http::Context::JSON writes it). The
// probing itself is left out, since it would reach the addresses in the list. (The body of
// "/vpn/stop" and "/vpn/start" has a target of its own, vpn_body.)
//
// The work runs on a thread with a stack of kStack bytes (SmallStack): enough for the deepest
// list the service accepts (64 levels of JSON, as in
// regressions/json_body/list-written-back-nests-beyond-the-bound) in the unoptimised build with
// AddressSanitizer, where 128 KiB is not, yet far less than a request task's stack in the
// service (1 MiB and more), so that recursion that grows with the input exhausts it within
// inputs of a kilobyte or two instead of a megabyte.
//
// Properties:
// - a server list that decodes is written as JSON no more than one level deeper than the
//   nesting bound (each entry's "config", "pings" and address lists sit one level below the
//   entry, which the bound counted as deepest);
// - one written within the bound reads back to the same list (decoding then encoding gives
//   the same value). One written beyond it, as the deepest list accepted is
//   (regressions/json_body/list-written-back-nests-beyond-the-bound), is refused when read
//   again, as any text nested beyond the bound is.

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "common.hpp"
#include "provider/archive.hpp"
#include "provider/detector.hpp"
#include "utils/text.hpp"

namespace vpnombrix::fuzz {
namespace {

constexpr std::size_t kStack = 256u << 10;

// A thread with a stack of kStack bytes that runs one piece of work at a time for the caller,
// made on the first input (after AFL++'s fork) and kept for the next ones: a thread made and
// joined per input costs about as much as the work itself under AddressSanitizer.
class SmallStack {
 public:
  SmallStack() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    pthread_t thread;
    const int made = pthread_create(&thread, &attr, &SmallStack::loop, this);
    pthread_attr_destroy(&attr);
    FUZZ_CHECK(made == 0, "no thread");
    pthread_detach(thread);
  }

  // Runs fn on the thread and waits for it.
  void Run(const std::function<void()>& fn) {
    std::unique_lock lock(mutex_);
    work_ = &fn;
    changed_.notify_all();
    changed_.wait(lock, [&] { return work_ == nullptr; });
  }

 private:
  static void* loop(void* self) {
    auto& s = *static_cast<SmallStack*>(self);
    std::unique_lock lock(s.mutex_);
    for (;;) {
      s.changed_.wait(lock, [&] { return s.work_ != nullptr; });
      lock.unlock();
      (*s.work_)();
      lock.lock();
      s.work_ = nullptr;
      s.changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* work_ = nullptr;
};

void serverList(const std::string& body) {
  auto list = provider::EntriesFromJson(body);
  if (!list) return;
  (void)provider::probeAddresses(*list);
  const nlohmann::ordered_json written = provider::ToJson(*list);
  // The route's answer, as http::Context::JSON writes it.
  (void)nlohmann::ordered_json{{"data", written}, {"status", "ok"}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  std::string text;
  try {
    text = written.dump();
  } catch (const nlohmann::json::exception& e) {
    FUZZ_CHECK(false, std::string("a decoded list cannot be written: ") + e.what());
  }
  FUZZ_CHECK(utils::JsonNestingWithin(text, utils::kMaxJsonNesting + 1),
             "a written list nests more than one level beyond the bound: " + Shown(text));
  if (!utils::JsonNestingWithin(text)) return;
  auto again = provider::EntriesFromJson(text);
  FUZZ_CHECK(again.has_value(), "a written list does not decode: " + Shown(text));
  FUZZ_CHECK(provider::ToJson(*again) == written,
             "a list read back differs: " + Shown(text) + " became " +
                 Shown(provider::ToJson(*again).dump()));
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  fuzz::QuietLogger();
  const std::string body(reinterpret_cast<const char*>(data), size);
  static auto* stack = new fuzz::SmallStack();
  stack->Run([&] { fuzz::serverList(body); });
  return 0;
}
