// POSIX backend of the environment and well-known directories.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/system.hpp"

namespace vpnombrix::platform {

// A variable set to the empty string comes back as an empty string, not as nullopt. The value is
// copied, so a later SetEnv or UnsetEnv cannot change it.
std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The fallback stands in only for an unset variable; one set to the empty string stays empty,
// unlike in TempDir and MachineDir.
std::string GetEnvOr(const std::string& name, const std::string& fallback) {
  return GetEnv(name).value_or(fallback);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) {
  ::unsetenv(name.c_str());
}

std::filesystem::path TempDir() {
  auto dir = GetEnv("TMPDIR");
  if (dir && !dir->empty()) return std::filesystem::path(*dir);
  return "/tmp";
}

std::filesystem::path ExecutableDir() {
  std::array<char, 4096> buffer{};
  // readlink adds no terminating NUL, so the string below is built from the count n.
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) {
    throw std::system_error(errno, std::system_category(), "cannot locate the executable");
  }
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)))
      .parent_path();
}

std::filesystem::path MachineDir() {
  auto dir = GetEnv("VPNOMBRIX_MACHINE_DIR");
  if (dir && !dir->empty()) return std::filesystem::path(*dir);
  return "/var/lib/vpnombrix";
}

// Repeated calls add up until the cap: 0 becomes 5, 17 becomes 19.
void LowerThreadPriority() {
  // On Linux the nice value belongs to each thread; five steps leave a normal thread about
  // three times the share of a lowered one.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failure.
  if (current == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(current + 5, 19));
}

// Gives the soft limit; nullopt means either no limit or a failed query.
std::optional<std::uint64_t> OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vpnombrix::platform
