#include "errortypes/symbolizer.hpp"

#include <boost/core/demangle.hpp>

#include "platform/time.hpp"

#ifdef VPNOMBRIX_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace vpnombrix::errortypes {
namespace {

#ifdef VPNOMBRIX_HAVE_LIBBACKTRACE

struct PcData {
  std::string* function;
  std::string* file;
  std::size_t line;
};

// For an inlined call libbacktrace reports the innermost function first and the one that
// holds it last; the last report is the frame's function, as the stack text has always shown.
int onPcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto& d = *static_cast<PcData*>(data);
  if (file != nullptr) *d.file = file;
  if (function != nullptr) *d.function = function;
  d.line = line > 0 ? static_cast<std::size_t>(line) : 0;
  return 0;
}

void onSymInfo(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  auto& d = *static_cast<PcData*>(data);
  if (symbol != nullptr) *d.function = symbol;
}

// Failures (a program without debug information, an unreadable module) only leave the frame's
// fields unknown, which the stack text shows as "???"; there is nobody else to tell.
void onError(void*, const char*, int) {}

// libbacktrace keeps what it has read in its state for good and cannot free it, so there is
// exactly one, made on first use. threaded=1 lets several threads use it; the look-ups are still
// made one at a time (stateMutex) because threads racing through the first look-up would each
// read the debug information and all but one copy would be lost for good.
backtrace_state* sharedState() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, onError, nullptr);
  return state;
}

std::mutex& stateMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

#endif

ResolvedFrame resolveOne(std::uintptr_t address) {
  ResolvedFrame frame;
  platform::CodeSymbol symbol = platform::SymbolAt(address);
  frame.offset = symbol.offset;
  std::string debugName;
#ifdef VPNOMBRIX_HAVE_LIBBACKTRACE
  if (backtrace_state* state = sharedState()) {
    PcData data{&debugName, &frame.file, 0};
    std::lock_guard lock(stateMutex());
    backtrace_pcinfo(state, address, onPcInfo, onError, &data);
    // The symbol table's (mangled) name, where there is one, names the function fully
    // (namespaces and parameters); the debug information's plain name is the fallback.
    backtrace_syminfo(state, address, onSymInfo, onError, &data);
    frame.line = data.line;
  }
#endif
  // An exported name from the loader first, else libbacktrace's.
  const std::string& name = symbol.name.empty() ? debugName : symbol.name;
  if (!name.empty()) frame.function = boost::core::demangle(name.c_str());
  return frame;
}

}  // namespace

Symbolizer::Symbolizer(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  cache_.reserve(capacity_);
  order_.reserve(capacity_);
}

Symbolizer& Symbolizer::Shared() {
  static auto* shared = new Symbolizer;
  return *shared;
}

std::vector<ResolvedFrame> Symbolizer::Resolve(std::span<const std::uintptr_t> addresses) {
  std::vector<ResolvedFrame> frames(addresses.size());
  std::vector<std::size_t> missing;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      auto found = cache_.find(addresses[i]);
      if (found != cache_.end()) {
        frames[i] = found->second;
      } else {
        missing.push_back(i);
      }
    }
  }
  // Resolved outside the cache's lock: threads whose stacks are known need not wait.
  for (std::size_t i : missing) frames[i] = resolveOne(addresses[i]);
  if (!missing.empty()) {
    std::lock_guard lock(mutex_);
    for (std::size_t i : missing) remember(addresses[i], frames[i]);
  }
  return frames;
}

std::size_t Symbolizer::CachedCount() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

void Symbolizer::remember(std::uintptr_t address, const ResolvedFrame& frame) {
  if (!cache_.emplace(address, frame).second) return;  // another thread was first
  if (order_.size() < capacity_) {
    order_.push_back(address);
    return;
  }
  cache_.erase(order_[next_]);
  order_[next_] = address;
  next_ = (next_ + 1) % capacity_;
}

}  // namespace vpnombrix::errortypes
