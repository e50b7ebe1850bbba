#pragma once
// Registry values. The Windows backend uses the registry API, always in the machine's 64-bit
// view (KEY_WOW64_64KEY), where Windows and its 64-bit tools read and write, although the
// service is a 32-bit process. The POSIX backend keeps a folder tree per hive under the registry
// root (VPNOMBRIX_REGISTRY_DIR, else "registry" in the machine folder): a key is a folder, a
// value a file whose content is the value's data. A missing key is a missing folder.

#include <expected>
#include <string>
#include <system_error>

namespace vpnombrix::platform::registry {

enum class Hive { CurrentUser, LocalMachine };

// An open key. Keys are opened, never created, by OpenKey.
class Key {
 public:
  // Opens an existing key for reading and writing values; an error when it does not exist.
  static std::expected<Key, std::error_code> Open(Hive hive, const std::string& path);

  std::expected<std::string, std::error_code> GetString(const std::string& name) const;
  std::error_code SetString(const std::string& name, const std::string& value) const;
  std::expected<unsigned long, std::error_code> GetDword(const std::string& name) const;
  std::error_code SetDword(const std::string& name, unsigned long value) const;

  const std::string& Path() const { return location_; }

 private:
  explicit Key(std::string location) : location_(std::move(location)) {}
  std::string location_;
};

// Creates a key with all missing parents (used by tests and by callers that must create keys).
std::error_code CreateKey(Hive hive, const std::string& path);

}  // namespace vpnombrix::platform::registry
