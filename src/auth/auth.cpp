/*
 * Holds the process's one access key in memory, behind a mutex, and mirrors it in a file. Init
 * must run first: it loads the file, or makes and writes a key when there is none. Key and Matches
 * then read under the same lock.
 */
#include "auth/auth.hpp"

#include <openssl/crypto.h>

#include <mutex>

#include "platform/file.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

namespace vpnombrix::auth {
namespace fs = std::filesystem;
namespace {

std::mutex keyMutex;
std::string key;

void SetKey(std::string value) {
  std::lock_guard lock(keyMutex);
  key = std::move(value);
}

errortypes::ErrorPtr wrap(const char* message, std::error_code ec) {
  return std::make_shared<WriteError>(message, errortypes::PlainCause(ec));
}

}  // namespace

errortypes::Result<> Init(const utils::Locations& locations) {
  fs::path path;
  try {
    path = locations.AuthPath();
  } catch (const utils::IoError& e) {
    return errortypes::Fail(std::make_shared<utils::IoError>(e));
  }
  std::error_code ec;
  // Looks at the entry itself, not at a link's target, so a dangling link counts as present and no
  // new key is made for it.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
    auto made = utils::RandStr(64);
    if (!made) return errortypes::Fail(made.error());
    SetKey(*made);
    auto written =
        platform::WriteNewFile(path, *made, platform::FileAccess::OwnerWriteAllRead);
    if (!written) return errortypes::Fail(wrap("auth: Failed to auth key", written.error()));
    return {};
  }

  auto content = platform::ReadFile(path);
  if (!content) return errortypes::Fail(wrap("auth: Failed to auth key", content.error()));
  std::string trimmed(utils::TrimSpace(*content));
  SetKey(trimmed);
  if (!trimmed.empty()) return {};

  fs::remove(path, ec);
  if (ec) return errortypes::Fail(wrap("auth: Failed to reset auth key", ec));
  // With the blank file gone, this second pass takes the branch that makes a key.
  return Init(locations);
}

std::string Key() {
  std::lock_guard lock(keyMutex);
  return key;
}

bool Matches(std::string_view presented) {
  std::lock_guard lock(keyMutex);
  // An empty key matches nothing, not even an empty presented one. Equal lengths let the
  // comparison read key.size() bytes from both.
  if (key.empty() || presented.size() != key.size()) return false;
  return CRYPTO_memcmp(key.data(), presented.data(), key.size()) == 0;
}

}  // namespace vpnombrix::auth
