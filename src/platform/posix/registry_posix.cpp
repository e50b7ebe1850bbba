// POSIX stand-in for the registry: a folder per key, a file per value.
#include <fstream>
#include <sstream>

#include "platform/registry.hpp"
#include "platform/system.hpp"

namespace vpnombrix::platform::registry {
namespace fs = std::filesystem;

namespace {

// Keeps registry keys as folders and their values as files, below a root taken from an environment
// variable or else from the machine folder. Each access turns hive and key path into a folder and
// the value name into an escaped file name. Numbers are stored as decimal text through the string
// calls. A key's folder must exist before it is opened, so creation comes first.
fs::path Root() {
  auto dir = GetEnv("VPNOMBRIX_REGISTRY_DIR");
  if (dir && !dir->empty()) return fs::path(*dir);
  return MachineDir() / "registry";
}

// Splits at backslashes and drops empty, "." and ".." parts instead of resolving them: A\..\B
// becomes A/B, not B.
fs::path KeyDir(Hive hive, const std::string& path) {
  fs::path dir = Root() / (hive == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE");
  std::string part;
  std::istringstream parts(path);
  while (std::getline(parts, part, '\\')) {
    if (!part.empty() && part != "." && part != "..") dir /= part;
  }
  return dir;
}

// Value names may hold any character (paths, for example); the file name escapes the ones that
// a file name cannot hold.
std::string EncodeValueName(const std::string& name) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = name.empty() ? std::string("%(default)") : std::string();
  for (unsigned char c : name) {
    // Escaping % itself keeps names distinct: a value called "%(default)" becomes "%25(default)"
    // and cannot meet the unnamed value's file. A dot is escaped only in first place, so ".."
    // becomes "%2E." and names no folder. "C:\a" becomes "C%3A%5Ca".
    if (c == '/' || c == '\\' || c == '%' || c == ':' || c < 0x20 || (out.empty() && c == '.')) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::expected<std::string, std::error_code> ReadValue(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::error_code WriteValue(const fs::path& file, const std::string& data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::make_error_code(std::errc::permission_denied);
  out << data;
  // Closing flushes the buffered data, so a failed write may show only in the check after it.
  out.close();
  if (!out) return std::make_error_code(std::errc::io_error);
  return {};
}

}  // namespace

std::expected<Key, std::error_code> Key::Open(Hive hive, const std::string& path) {
  fs::path dir = KeyDir(hive, path);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // When a plain file stands in the key's place, ec stays clear, hence the fallback error.
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return Key(dir.string());
}

std::expected<std::string, std::error_code> Key::GetString(const std::string& name) const {
  return ReadValue(fs::path(location_) / EncodeValueName(name));
}

std::error_code Key::SetString(const std::string& name, const std::string& value) const {
  return WriteValue(fs::path(location_) / EncodeValueName(name), value);
}

std::expected<unsigned long, std::error_code> Key::GetDword(const std::string& name) const {
  auto text = GetString(name);
  if (!text) return std::unexpected(text.error());
  try {
    // stoul throws both for text without a number and for one out of range; either becomes
    // invalid_argument.
    return std::stoul(*text);
  } catch (const std::exception&) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
}

std::error_code Key::SetDword(const std::string& name, unsigned long value) const {
  return SetString(name, std::to_string(value));
}

std::error_code CreateKey(Hive hive, const std::string& path) {
  std::error_code ec;
  fs::create_directories(KeyDir(hive, path), ec);
  return ec;
}

}  // namespace vpnombrix::platform::registry
