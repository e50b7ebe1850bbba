/*
 * Adds OpenSSL's default certificate locations to the caller's store; on failure it empties the
 * thread's OpenSSL error queue and returns a std::error_code.
 */
#include "platform/trust_store.hpp"

#include <openssl/err.h>

namespace vpnombrix::platform {

std::error_code AddSystemTrustAnchors(X509_STORE* store) {
  if (store == nullptr) return std::make_error_code(std::errc::invalid_argument);
  if (X509_STORE_set_default_paths(store) != 1) {
    ERR_clear_error();
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return {};
}

}  // namespace vpnombrix::platform
