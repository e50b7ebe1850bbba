#pragma once
// Random identifiers and texts from the operating system's cryptographic source, and the
// seeding of the process-wide generator used for non-security choices.

#include <cstddef>
#include <expected>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::utils {

// size bytes from the cryptographic source, or an UnknownError "utils: Random read error".
std::expected<std::vector<unsigned char>, errortypes::ErrorPtr> RandBytes(std::size_t size);
// n letters and digits, or the error of RandBytes / "utils: Random generate error".
std::expected<std::string, errortypes::ErrorPtr> RandStr(std::size_t n);
// 32 lowercase hexadecimal characters from 16 random bytes. Throws IoError
// "utils: Failed to get random data" when the source fails.
std::string Uuid();
// The same written into out, without an allocation.
void UuidInto(std::span<char, 32> out);

// Seeds the process-wide generator with a draw in [0, 2^63 - 3] from the cryptographic source.
// Throws when the draw fails: the program must not start then.
void SeedGenerator();
// A uniform index in [0, bound) from the process-wide generator (non-security choices only).
std::size_t RandomIndex(std::size_t bound);

}  // namespace vpnombrix::utils
