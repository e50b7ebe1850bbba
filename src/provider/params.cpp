/*
 * Turns request parameters into the encrypted query text the provider expects. Cipher::FromHex
 * first checks and decodes the deployment's key and vector. prepareParams then drives the rest:
 * encryptParams replaces each name's values by one encrypted and encoded value, the pairs are
 * escaped and joined, and two characters are rewritten at the end. The functions share no state
 * beyond the cipher passed in, and equal input gives equal output.
 */
#include "provider/params.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace vpnombrix::provider {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kKeyBytes = 32;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wants exactly two digits per byte, so 64 for the key and 32 for the vector; "7f" becomes 7 * 16
// + 15 = 127. The error names the setting and the reason but never quotes the text, which may be
// the key.
errortypes::Result<std::string> fromHex(const std::string& text, std::size_t bytes,
                                        const char* what) {
  auto fail = [&](const char* why) {
    return errortypes::Fail(
        errortypes::PlainCause(std::string("OmbrixAPI: the cipher ") + what + " " + why));
  };
  if (text.empty()) return fail("is not set in the deployment settings");
  if (text.size() != bytes * 2) return fail("has the wrong length");
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) {
    int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("is not hexadecimal");
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

errortypes::Result<Cipher> Cipher::FromHex(const std::string& keyHex, const std::string& ivHex) {
  auto key = fromHex(keyHex, kKeyBytes, "key");
  if (!key) return errortypes::Fail(key.error());
  auto iv = fromHex(ivHex, kBlock, "vector");
  if (!iv) return errortypes::Fail(iv.error());
  return Cipher{std::move(*key), std::move(*iv)};
}

// n is between 1 and 16, never 0: 18 bytes leave 2 over, so 14 bytes of value 14 bring them to 32.
std::string Pad(const std::string& src) {
  std::size_t n = kBlock - src.size() % kBlock;
  return src + std::string(n, static_cast<char>(n));
}

std::string encryptScript(const Cipher& cipher, const std::string& s) {
  std::string padded = Pad(s);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // Key and vector lengths are checked by Cipher::FromHex; a failure here is a fault of the
  // build (no cipher in the library), which leaves nothing sensible to do.
  if (!ctx || cipher.key.size() != kKeyBytes || cipher.iv.size() != kBlock ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(cipher.key.data()),
                         reinterpret_cast<const unsigned char*>(cipher.iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    throw std::logic_error("OmbrixAPI: AES-256-CBC is not available");
  }
  // The ciphertext is exactly as long as the padded text only because the library's own padding is
  // switched off above. With it on, EVP_EncryptFinal_ex would add another 16-byte block past the
  // end of out.
  std::string out(padded.size(), '\0');
  int written = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                        reinterpret_cast<const unsigned char*>(padded.data()),
                        static_cast<int>(padded.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                          &tail) != 1 ||
      static_cast<std::size_t>(written + tail) != padded.size()) {
    throw std::logic_error("OmbrixAPI: AES-256-CBC encryption failed");
  }
  return out;
}

std::string Base64UrlNoPad(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The length rounded up: 16 bytes give (64 + 2) / 3 = 22 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // Without the cast, a byte from 0x80 up could be sign-extended and spoil its neighbours' bits in
  // v.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string QueryEscape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A name without values is still sent, as the encrypted " \r\n" alone. The value "get" grows to 6
// bytes, is padded to 16 and ends as 22 characters.
Params& encryptParams(const Cipher& cipher, Params& values) {
  for (auto& [name, list] : values) {
    std::string first = list.empty() ? std::string() : list.front();
    list = {Base64UrlNoPad(encryptScript(cipher, first + " \r\n"))};
  }
  return values;
}

std::string prepareParams(const Cipher& cipher, Params params) {
  encryptParams(cipher, params);
  std::string query;
  for (const auto& [name, list] : params) {
    if (!query.empty()) query += '&';
    query += QueryEscape(name);
    query += '=';
    query += QueryEscape(list.front());
  }
  // This must come after QueryEscape, which would turn the "%" of "%2f" into "%25". It runs over
  // the whole query, so a "_" or "-" in a name is rewritten too.
  std::string out;
  out.reserve(query.size() * 2);
  for (char c : query) {
    if (c == '_') {
      out += "%2f";
    } else if (c == '-') {
      out += "%2b";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vpnombrix::provider
