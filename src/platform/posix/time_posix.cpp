// POSIX backend of local time and code-address look-ups.
#include <dlfcn.h>

#include "platform/time.hpp"

namespace vpnombrix::platform {

std::tm LocalTime(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::chrono::seconds UtcOffset(std::chrono::system_clock::time_point time) {
  return UtcOffset(LocalTime(time), time);
}

// tm_gmtoff counts seconds east of UTC with daylight saving included, so the time point is not
// needed: two hours ahead gives 7200.
std::chrono::seconds UtcOffset(const std::tm& local, std::chrono::system_clock::time_point) {
  return std::chrono::seconds(local.tm_gmtoff);
}

// An address outside the loaded modules gives a default CodeSymbol. With no symbol found, the name
// stays as constructed and the offset counts from the module's load base instead.
CodeSymbol SymbolAt(std::uintptr_t address) {
  Dl_info info{};
  CodeSymbol symbol;
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) return symbol;
  if (info.dli_sname != nullptr) symbol.name = info.dli_sname;
  if (info.dli_saddr != nullptr) {
    symbol.offset = address - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  } else if (info.dli_fbase != nullptr) {
    symbol.offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  return symbol;
}

}  // namespace vpnombrix::platform
