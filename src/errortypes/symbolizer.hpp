#pragma once
// Resolves code addresses to functions for the error family's stack text.
//
// Names come from the modules' symbol tables (platform::FunctionAt), internal functions
// included: the program's table is read once, at the first look-up, into 16 bytes a function
// (about 150 kB for the service) kept to the end of the process. Source file and line are left
// unknown: only the program's debug information holds them, tens of MB whose readers keep what
// they read, and the line of a call inlined into the frame's function needs most of it. Resolved
// addresses are kept in a bounded cache (oldest entry out first) because the same few stacks are
// rendered again and again. Any thread may call Resolve.

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vpnombrix::errortypes {

struct ResolvedFrame {
  std::string function;       // readable (demangled) name, or empty when unknown
  std::string file;           // source file: empty, as it is not read
  std::size_t line = 0;       // source line: 0, as it is not read
  std::uintptr_t offset = 0;  // distance from the start of the function or of its module
};

class Symbolizer {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit Symbolizer(std::size_t capacity = kDefaultCapacity);
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The resolver the error family uses; never destroyed, as errors are rendered by tasks that
  // may outlive the objects destroyed at exit.
  static Symbolizer& Shared();

  // One frame per address, in the same order.
  std::vector<ResolvedFrame> Resolve(std::span<const std::uintptr_t> addresses);
  // How many addresses the cache holds now (never more than its capacity).
  std::size_t CachedCount() const;

 private:
  void remember(std::uintptr_t address, const ResolvedFrame& frame);

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards the members below
  std::unordered_map<std::uintptr_t, ResolvedFrame> cache_;
  // The cached addresses in the order they came in; next_ is the oldest once it is full.
  std::vector<std::uintptr_t> order_;
  std::size_t next_ = 0;
};

}  // namespace vpnombrix::errortypes
