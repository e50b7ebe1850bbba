#include "auth/auth.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdio>
#include <expected>
#include <fstream>
#include <mutex>

#include "utils/paths.hpp"
#include "utils/random.hpp"

namespace vpnombrix::auth {
namespace fs = std::filesystem;
namespace {

std::mutex keyMutex;
std::string key;

void SetKey(std::string value) {
  std::lock_guard lock(keyMutex);
  key = std::move(value);
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

errortypes::ErrorPtr Fail(const char* message, std::error_code ec) {
  return std::make_shared<WriteError>(message, errortypes::PlainCause(ec));
}

std::error_code WriteKeyFile(const fs::path& path, const std::string& value) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return {errno ? errno : EACCES, std::system_category()};
  out << value;
  out.close();
  if (!out) return std::make_error_code(std::errc::io_error);
  std::error_code ec;
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  fs::perm_options::replace, ec);
  return {};
}

std::expected<std::string, std::error_code> ReadKeyFile(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string content;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  const int readErrno = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (readErrno != 0) return std::unexpected(std::error_code(readErrno, std::system_category()));
  return content;
}

}  // namespace

errortypes::ErrorPtr Init() {
  const fs::path path = utils::GetAuthPath();
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) {
    auto made = utils::RandStr(64);
    if (!made) return made.error();
    SetKey(*made);
    if (auto writeError = WriteKeyFile(path, *made))
      return Fail("auth: Failed to auth key", writeError);
    return nullptr;
  }

  auto content = ReadKeyFile(path);
  if (!content) return Fail("auth: Failed to auth key", content.error());
  std::string trimmed = Trim(*content);
  SetKey(trimmed);
  if (!trimmed.empty()) return nullptr;

  fs::remove(path, ec);
  if (ec) return Fail("auth: Failed to reset auth key", ec);
  return Init();
}

std::string Key() {
  std::lock_guard lock(keyMutex);
  return key;
}

bool Matches(const std::string& presented) {
  std::string current = Key();
  if (current.empty() || presented.size() != current.size()) return false;
  return CRYPTO_memcmp(current.data(), presented.data(), current.size()) == 0;
}

}  // namespace vpnombrix::auth
