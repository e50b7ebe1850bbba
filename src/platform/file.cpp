// The parts of the file facilities that both backends share: naming and clearing the temporary
// files of ReplaceFileContent, and the random part of their names.
#include "platform/file.hpp"

#include <random>

#include "platform/file_internal.hpp"

namespace vpnombrix::platform {
namespace fs = std::filesystem;

std::string detail::RandomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // libstdc++'s random_device draws from the system (rand_s on MinGW).
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string suffix(10, '0');
  for (char& c : suffix) c = kDigits[generator() % (sizeof kDigits - 1)];
  return suffix;
}

std::string ReplaceTempPrefix(const fs::path& path) {
  return path.filename().string() + ".tmp-";
}

std::size_t RemoveReplaceLeftovers(const fs::path& path) {
  // Compared in the system's own encoding of names (UTF-16 on Windows).
  fs::path prefix = path.filename();
  prefix += ".tmp-";
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().native().starts_with(prefix.native())) continue;
    std::error_code status;
    if (!it->is_symlink(status) && !it->is_regular_file(status)) continue;
    std::error_code gone;
    if (fs::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

}  // namespace vpnombrix::platform
