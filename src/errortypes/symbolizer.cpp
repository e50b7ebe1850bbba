#include "errortypes/symbolizer.hpp"

#include <boost/core/demangle.hpp>

#include "platform/symbol_table.hpp"

namespace vpnombrix::errortypes {
namespace {

// File and line stay unknown: the only source of them is the program's DWARF debug
// information, whose readers keep all of it once read (tens of MB, and a first look-up of
// hundreds of milliseconds); the symbol table names every function of the program instead.
ResolvedFrame resolveOne(std::uintptr_t address) {
  ResolvedFrame frame;
  platform::CodeSymbol symbol = platform::FunctionAt(address);
  frame.offset = symbol.offset;
  if (!symbol.name.empty()) frame.function = boost::core::demangle(symbol.name.c_str());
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
