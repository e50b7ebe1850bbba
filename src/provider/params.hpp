#pragma once
// Request parameters of the provider's API: every value is encrypted on its own with
// AES-256-CBC (the deployment's key and vector, the same vector for every value), written as
// URL-safe base64 without padding, and the pairs joined in ascending name order. The provider's
// server holds the same key and vector and reverses the steps, so every detail here is part of
// the wire format.

#include <map>
#include <string>
#include <vector>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::provider {

// Parameter name to its values, as in a URL query; only the first value of a name is sent.
// Names are kept in ascending byte order.
using Params = std::map<std::string, std::vector<std::string>>;

// The key (32 bytes) and initialisation vector (16 bytes) of the parameter values.
struct Cipher {
  std::string key;
  std::string iv;

  // From the deployment's hexadecimal texts; an error names what is missing or malformed.
  [[nodiscard]] static errortypes::Result<Cipher> FromHex(const std::string& keyHex,
                                                          const std::string& ivHex);
};

// PKCS#7 padding to whole 16-byte blocks (a whole block when the length is already a multiple).
std::string Pad(const std::string& src);

// The ciphertext of s: padded, then AES-256-CBC from the cipher's vector.
std::string encryptScript(const Cipher& cipher, const std::string& s);

// Replaces every name's values by one value: the first value followed by " \r\n", encrypted and
// encoded in URL-safe base64 without padding. Changes values in place and returns it.
Params& encryptParams(const Cipher& cipher, Params& values);

// The query text of params: encrypted values, pairs in ascending name order, then every "_"
// written as "%2f" and every "-" as "%2b".
std::string prepareParams(const Cipher& cipher, Params params);

// URL-safe base64 without padding.
std::string Base64UrlNoPad(const std::string& bytes);

// Escapes text as a URL query component (letters, digits, "-", "_", ".", "~" stay; a blank
// becomes "+").
std::string QueryEscape(const std::string& text);

}  // namespace vpnombrix::provider
