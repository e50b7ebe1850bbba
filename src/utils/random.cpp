/*
 * Shapes bytes from OpenSSL's random source into alphanumeric texts and hexadecimal identifiers,
 * and keeps a separate Mersenne Twister for choices that need no secrecy. The two meet in
 * SeedGenerator, which must run before RandomIndex: with the generator's default seed each run
 * would draw the same sequence. Identifiers come from a pool per thread and so need no lock here.
 */
#include "utils/random.hpp"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>

#include "utils/paths.hpp"

namespace vpnombrix::utils {
namespace {

// Guards generator, whose state changes with each draw.
std::mutex generatorMutex;
std::mt19937_64 generator;

std::string Base64NoPad(const std::vector<unsigned char>& bytes) {
  // Room for the padded text and the zero byte that EVP_EncodeBlock appends: 40 bytes need 56
  // characters and one more.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::expected<std::vector<unsigned char>, errortypes::ErrorPtr> RandBytes(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  if (size > 0 && RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) {
    return std::unexpected(std::make_shared<errortypes::UnknownError>(
        "utils: Random read error", errortypes::PlainCause("the random source failed")));
  }
  return bytes;
}

std::expected<std::string, errortypes::ErrorPtr> RandStr(std::size_t n) {
  // For n = 32 this is 40 bytes, or 54 characters without padding, so up to 22 may be dropped as
  // '+' or '/' before another attempt is needed.
  const std::size_t want = (n * 5 + 3) / 4;  // ceil(n * 1.25)
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto bytes = RandBytes(want);
    if (!bytes) return std::unexpected(bytes.error());
    std::string text = Base64NoPad(*bytes);
    std::erase_if(text, [](char c) { return !IsAlnum(c); });
    if (text.size() >= n) return text.substr(0, n);
  }
  return std::unexpected(
      std::make_shared<errortypes::UnknownError>("utils: Random generate error"));
}

void UuidInto(std::span<char, 32> out) {
  // The random source's output is taken 4 kB at a time per thread: one call to it costs far more
  // than the few bytes an identifier needs (events are published by the thousand).
  constexpr std::size_t kPool = 4096;
  thread_local std::array<unsigned char, kPool> pool;
  // Starts as "all used", so a thread's first call fills the pool; one fill serves 256
  // identifiers.
  thread_local std::size_t used = kPool;
  if (used + 16 > kPool) {
    if (RAND_bytes(pool.data(), static_cast<int>(kPool)) != 1) {
      throw IoError("utils: Failed to get random data",
                    errortypes::PlainCause("the random source failed"));
    }
    // Reached only after a successful fill, so a call after a failure tries the source again.
    used = 0;
  }
  unsigned char* bytes = pool.data() + used;
  used += 16;
  static const char* kHex = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  OPENSSL_cleanse(bytes, 16);  // an identifier's bytes are not kept once given out
}

std::string Uuid() {
  std::string id(32, '0');
  UuidInto(std::span<char, 32>(id.data(), 32));
  return id;
}

void SeedGenerator() {
  // Uniform in [0, 2^63 - 3]: rejection sampling over 63-bit draws.
  constexpr std::uint64_t kMax = (std::uint64_t{1} << 63) - 3;
  std::uint64_t seed = 0;
  do {
    auto bytes = RandBytes(8);
    if (!bytes) throw IoError("utils: Failed to seed the generator", bytes.error());
    seed = 0;
    for (unsigned char b : *bytes) seed = (seed << 8) | b;
    // Keeps 63 bits; of their values only 2^63 - 2 and 2^63 - 1 are rejected, so a second draw is
    // very rare.
    seed &= (std::uint64_t{1} << 63) - 1;
  } while (seed > kMax);
  std::lock_guard lock(generatorMutex);
  generator.seed(seed);
}

std::size_t RandomIndex(std::size_t bound) {
  // Without this, bound - 1 would wrap round to the largest size_t. The 0 returned is not a valid
  // index into an empty list.
  if (bound == 0) return 0;
  std::lock_guard lock(generatorMutex);
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(generator);
}

}  // namespace vpnombrix::utils
