#pragma once
// Names of code addresses from the modules' own symbol tables, for the error family's stack
// text. The loader (SymbolAt) knows only the names a module exports; a program's symbol table
// also names its internal functions (static ones, those in anonymous namespaces, hidden
// template instances).

#include <cstdint>

#include "platform/time.hpp"

namespace vpnombrix::platform {

// The function that holds a code address: its name as the symbol table spells it (mangled) and
// the address's distance from the function's start. Where the module that holds the address
// keeps no symbol table of its own, or the table names nothing there, the answer is SymbolAt's.
//
// POSIX: the first look-up in a module reads the ELF .symtab of its file once into a sorted
// table of 16 bytes per function, kept to the end of the process; nothing of the file stays
// mapped, and each look-up reads the one name it returns from the file. Windows: SymbolAt.
//
// Safe to call from any thread.
CodeSymbol FunctionAt(std::uintptr_t address);

}  // namespace vpnombrix::platform
