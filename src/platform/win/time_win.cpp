// Windows backend of local time and code-address look-ups.
#include <windows.h>

#include <time.h>

#include <cstring>

#include "platform/time.hpp"

namespace vpnombrix::platform {
namespace {

// The headers of a loaded module; nothing when they are not a PE image's.
const IMAGE_NT_HEADERS* headersOf(const unsigned char* base) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->Signature == IMAGE_NT_SIGNATURE ? nt : nullptr;
}

// The exported name of the module's export table nearest below rva, and its address; nothing
// when the module exports nothing below it. A program usually exports nothing; the system's
// libraries do.
bool nearestExport(const unsigned char* base, const IMAGE_NT_HEADERS* nt, std::uintptr_t rva,
                   std::string& name, std::uintptr_t& start) {
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.VirtualAddress == 0 || directory.Size == 0) return false;
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  const auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  bool found = false;
  std::uintptr_t best = 0;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    const WORD ordinal = ordinals[i];
    if (ordinal >= exports->NumberOfFunctions) continue;
    const DWORD function = functions[ordinal];
    // A forwarder points into the export directory, not at code.
    if (function >= directory.VirtualAddress && function < directory.VirtualAddress + directory.Size) {
      continue;
    }
    if (function <= rva && (!found || function > best)) {
      best = function;
      name = reinterpret_cast<const char*>(base + names[i]);
      found = true;
    }
  }
  start = best;
  return found;
}

}  // namespace

std::tm LocalTime(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

std::chrono::seconds UtcOffset(std::chrono::system_clock::time_point time) {
  return UtcOffset(LocalTime(time), time);
}

std::chrono::seconds UtcOffset(const std::tm& converted, std::chrono::system_clock::time_point time) {
  // The local calendar time read back as if it were UTC, less the real instant.
  std::tm local = converted;
  const std::time_t asUtc = ::_mkgmtime(&local);
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  if (asUtc == static_cast<std::time_t>(-1)) return std::chrono::seconds(0);
  return std::chrono::seconds(static_cast<long long>(asUtc) - static_cast<long long>(t));
}

CodeSymbol SymbolAt(std::uintptr_t address) {
  CodeSymbol symbol;
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module)) {
    return symbol;
  }
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const IMAGE_NT_HEADERS* nt = headersOf(base);
  // The address must lie inside the module's image (Wine answers a null address with the
  // program's module).
  if (nt == nullptr || address < reinterpret_cast<std::uintptr_t>(base) ||
      address - reinterpret_cast<std::uintptr_t>(base) >= nt->OptionalHeader.SizeOfImage) {
    return symbol;
  }
  const std::uintptr_t rva = address - reinterpret_cast<std::uintptr_t>(base);
  std::uintptr_t start = 0;
  std::string name;
  if (nearestExport(base, nt, rva, name, start)) {
    symbol.name = std::move(name);
    symbol.offset = rva - start;
  } else {
    symbol.offset = rva;
  }
  return symbol;
}

}  // namespace vpnombrix::platform
