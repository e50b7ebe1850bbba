// POSIX backend of function look-ups in the ELF symbol tables of the loaded modules.
//
// A module's table is made once, at the first look-up that lands in it: the function symbols
// of its file's .symtab, mapped only while they are read, become one sorted array of
// {start, size, name offset}, 16 bytes a function. Nothing of the file stays mapped. The file
// stays open, and a name is read from its .strtab (pread) only when a look-up returns it. The
// program's own file is opened through /proc/self/exe: the running one, even after an update
// replaced it on disk.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/symbol_table.hpp"

namespace vpnombrix::platform {
namespace {

using Ehdr = ElfW(Ehdr);
using Shdr = ElfW(Shdr);
using Sym = ElfW(Sym);

// At most this many modules get a table of their own; look-ups in any further module get the
// loader's answer. A process loads a few dozen at most.
constexpr std::size_t kMaxModules = 64;
// Longer names (none are) come back cut to this length.
constexpr std::size_t kMaxNameLength = 64 * 1024;

bool readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The functions of one ELF file, by their addresses relative to the module's load bias (the
// addresses the file itself gives them).
class FunctionTable {
 public:
  // The table of the file that fd refers to (which it keeps open); null when the file is not a
  // native ELF file with a symbol table that names any function. Closes fd then.
  static std::unique_ptr<FunctionTable> Read(int fd);

  FunctionTable(const FunctionTable&) = delete;
  FunctionTable& operator=(const FunctionTable&) = delete;

  // The name and the offset of the function that holds the address; false when none does.
  bool Find(std::uintptr_t address, std::string& name, std::uintptr_t& offset) const;

 private:
  struct Function {
    std::uintptr_t start;
    std::uint32_t size;
    // Where the name starts in the string table.
    std::uint32_t name : 30;
    // Among symbols that start at the same address, the one with the highest rank is kept:
    // global, then weak, then local.
    std::uint32_t rank : 2;
  };

  FunctionTable() = default;
  static void SortByStart(std::vector<Function>& list);
  const Function* holding(std::uintptr_t address) const;
  std::string nameAt(std::uint32_t offset) const;

  int fd_ = -1;
  std::uint64_t strings_ = 0;      // the string table's offset in the file
  std::uint64_t stringsSize_ = 0;  // and its size
  std::vector<Function> functions_;
};

bool IsFunction(const Sym& symbol) {
  const unsigned type = ELF64_ST_TYPE(symbol.st_info);
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && symbol.st_shndx != SHN_UNDEF &&
         symbol.st_value != 0 && symbol.st_size != 0;
}

unsigned RankOf(const Sym& symbol) {
  switch (ELF64_ST_BIND(symbol.st_info)) {
    case STB_GLOBAL:
      return 2;
    case STB_WEAK:
      return 1;
    default:
      return 0;
  }
}

std::unique_ptr<FunctionTable> FunctionTable::Read(int fd) {
  std::unique_ptr<FunctionTable> table(new FunctionTable);
  table->fd_ = fd;
  struct ::stat status {};
  Ehdr header{};
  if (::fstat(fd, &status) != 0 || !readAt(fd, &header, sizeof header, 0) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0) {
    ::close(fd);
    return nullptr;
  }
  const auto fileSize = static_cast<std::uint64_t>(status.st_size);
  const auto within = [fileSize](std::uint64_t offset, std::uint64_t size) {
    return offset <= fileSize && size <= fileSize - offset;
  };

  std::vector<Shdr> sections(header.e_shnum);
  const Shdr* symbols = nullptr;
  if (within(header.e_shoff, sections.size() * sizeof(Shdr)) &&
      readAt(fd, sections.data(), sections.size() * sizeof(Shdr), header.e_shoff)) {
    for (const Shdr& section : sections) {
      if (section.sh_type == SHT_SYMTAB) symbols = &section;
    }
  }
  if (symbols == nullptr || symbols->sh_entsize != sizeof(Sym) ||
      symbols->sh_link >= sections.size() || !within(symbols->sh_offset, symbols->sh_size)) {
    ::close(fd);
    return nullptr;
  }
  const Shdr& strings = sections[symbols->sh_link];
  if (strings.sh_type != SHT_STRTAB || !within(strings.sh_offset, strings.sh_size) ||
      strings.sh_size >= (1u << 30)) {
    ::close(fd);
    return nullptr;
  }
  table->strings_ = strings.sh_offset;
  table->stringsSize_ = strings.sh_size;

  // The symbols are mapped only while the table is made. Two passes over them, the first to
  // count the functions, so that the table is allocated once at its size.
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t mapStart = symbols->sh_offset / page * page;
  const std::size_t mapSize =
      static_cast<std::size_t>(symbols->sh_offset - mapStart + symbols->sh_size);
  void* mapped = ::mmap(nullptr, mapSize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd,
                        static_cast<off_t>(mapStart));
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  const std::span<const Sym> all(reinterpret_cast<const Sym*>(static_cast<const char*>(mapped) +
                                                              (symbols->sh_offset - mapStart)),
                                 symbols->sh_size / sizeof(Sym));
  const auto wanted = [&strings](const Sym& symbol) {
    return IsFunction(symbol) && symbol.st_name < strings.sh_size && symbol.st_size <= UINT32_MAX;
  };
  const auto functions = static_cast<std::size_t>(std::count_if(all.begin(), all.end(), wanted));
  table->functions_.reserve(functions);
  for (const Sym& symbol : all) {
    if (!wanted(symbol)) continue;
    table->functions_.push_back({static_cast<std::uintptr_t>(symbol.st_value),
                                 static_cast<std::uint32_t>(symbol.st_size),
                                 static_cast<std::uint32_t>(symbol.st_name), RankOf(symbol) & 3u});
  }
  ::munmap(mapped, mapSize);
  if (functions == 0) {
    ::close(fd);
    return nullptr;
  }
  SortByStart(table->functions_);
  // Of the names of one start (aliases, a constructor's complete and base object forms) the
  // one of the highest rank, then of the largest size.
  auto& list = table->functions_;
  std::size_t kept = 0;
  for (const Function& function : list) {
    if (kept > 0 && list[kept - 1].start == function.start) {
      Function& first = list[kept - 1];
      if (function.rank > first.rank ||
          (function.rank == first.rank && function.size > first.size)) {
        first = function;
      }
    } else {
      list[kept++] = function;
    }
  }
  list.resize(kept);
  return table;
}

// A radix sort, eight bits at a time over the bits that the starts use: a comparison sort of
// the ten thousand functions of the service takes the best part of a millisecond.
void FunctionTable::SortByStart(std::vector<Function>& list) {
  std::uintptr_t used = 0;
  for (const Function& function : list) used |= function.start;
  std::vector<Function> sorted(list.size());
  for (unsigned shift = 0; shift < sizeof used * 8 && (used >> shift) != 0; shift += 8) {
    std::array<std::size_t, 257> next{};
    for (const Function& function : list) ++next[((function.start >> shift) & 0xff) + 1];
    for (std::size_t digit = 1; digit < next.size(); ++digit) next[digit] += next[digit - 1];
    for (const Function& function : list)
      sorted[next[(function.start >> shift) & 0xff]++] = function;
    list.swap(sorted);
  }
}

const FunctionTable::Function* FunctionTable::holding(std::uintptr_t address) const {
  auto after = std::upper_bound(
      functions_.begin(), functions_.end(), address,
      [](std::uintptr_t a, const Function& function) { return a < function.start; });
  if (after == functions_.begin()) return nullptr;
  const Function& function = *std::prev(after);
  return address - function.start < function.size ? &function : nullptr;
}

bool FunctionTable::Find(std::uintptr_t address, std::string& name, std::uintptr_t& offset) const {
  const Function* function = holding(address);
  // A return address just past the end of its function: a call that never returns was its
  // last instruction.
  if (function == nullptr && address > 0) function = holding(address - 1);
  if (function == nullptr) return false;
  name = nameAt(function->name);
  offset = address - function->start;
  return !name.empty();
}

std::string FunctionTable::nameAt(std::uint32_t offset) const {
  std::string name;
  char chunk[1024];
  std::uint64_t at = strings_ + offset;
  const std::uint64_t end = strings_ + stringsSize_;
  while (at < end && name.size() < kMaxNameLength) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, end - at));
    if (!readAt(fd_, chunk, n, at)) return {};
    const void* nul = std::memchr(chunk, '\0', n);
    if (nul != nullptr) {
      name.append(chunk, static_cast<std::size_t>(static_cast<const char*>(nul) - chunk));
      return name;
    }
    name.append(chunk, n);
    at += n;
  }
  return name;
}

struct Module {
  const link_map* map;
  std::uintptr_t bias;
  std::string path;
  std::unique_ptr<FunctionTable> table;  // null when the module has no table
};

// The modules met so far, each with its table once read. Never destroyed: errors are rendered
// by tasks that may outlive the objects destroyed at exit.
struct Modules {
  std::mutex mutex;
  std::vector<Module> list;
};

Modules& modules() {
  static auto* shared = new Modules;
  return *shared;
}

// The table of the module that the loader describes by map; read at the first call for it.
// Tables, once made, are never changed or freed, so look-ups need no lock.
const FunctionTable* tableOf(const link_map* map) {
  // The program itself has no name in the loader's list.
  const std::string path =
      map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : "/proc/self/exe";
  Modules& all = modules();
  std::lock_guard lock(all.mutex);
  for (const Module& module : all.list) {
    if (module.map == map && module.bias == map->l_addr && module.path == path) {
      return module.table.get();
    }
  }
  if (all.list.size() >= kMaxModules) return nullptr;
  // Read under the lock: threads meeting the same module at once read it once.
  std::unique_ptr<FunctionTable> table;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) table = FunctionTable::Read(fd);
  all.list.push_back({map, map->l_addr, path, std::move(table)});
  return all.list.back().table.get();
}

}  // namespace

CodeSymbol FunctionAt(std::uintptr_t address) {
  Dl_info info{};
  link_map* map = nullptr;
  CodeSymbol symbol;
  if (::dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0) {
    return symbol;
  }
  if (map != nullptr && address >= map->l_addr) {
    if (const FunctionTable* table = tableOf(map)) {
      if (table->Find(address - map->l_addr, symbol.name, symbol.offset)) return symbol;
    }
  }
  // The loader's answer, as SymbolAt gives it (dladdr is slow for addresses that no exported
  // name holds, so it is not asked twice).
  symbol = {};
  if (info.dli_sname != nullptr) symbol.name = info.dli_sname;
  if (info.dli_saddr != nullptr) {
    symbol.offset = address - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  } else if (info.dli_fbase != nullptr) {
    symbol.offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  return symbol;
}

}  // namespace vpnombrix::platform
