// Windows backend of function look-ups: the program's own functions are not in its export
// table, and no symbol table of them is read; the answer is the loader's, as SymbolAt gives it.
#include "platform/symbol_table.hpp"

namespace vpnombrix::platform {

CodeSymbol FunctionAt(std::uintptr_t address) {
  return SymbolAt(address);
}

}  // namespace vpnombrix::platform
