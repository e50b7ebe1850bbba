#pragma once
// Local calendar time and code-address look-ups: the two C-library services that the logger's
// time stamps and the error family's stack text need, behind the platform layer.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace vpnombrix::platform {

// The calendar time of a point in the machine's time zone. Safe to call from any thread.
std::tm LocalTime(std::chrono::system_clock::time_point time);

// How far the machine's local time is ahead of UTC at that point (negative west of
// Greenwich), daylight saving included.
std::chrono::seconds UtcOffset(std::chrono::system_clock::time_point time);
// The same for local, which is LocalTime(time): saves converting the time a second time.
std::chrono::seconds UtcOffset(const std::tm& local, std::chrono::system_clock::time_point time);

// What the loader knows of a code address.
struct CodeSymbol {
  // The exported symbol that holds the address, as the loader spells it (mangled), or empty.
  std::string name;
  // The address's distance from the start of that symbol or, when there is none, from the
  // start of its module; 0 when the address belongs to no module.
  std::uintptr_t offset = 0;
};

// Looks up the symbol that holds a code address. Safe to call from any thread.
CodeSymbol SymbolAt(std::uintptr_t address);

}  // namespace vpnombrix::platform
