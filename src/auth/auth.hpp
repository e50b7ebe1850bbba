#pragma once
// The access key of the control API: 64 letters and digits kept in the data directory's
// "auth" file, created at the first start and replaced when found blank.

#include <string>
#include <string_view>

#include "errortypes/errortypes.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::auth {

struct WriteErrorTag;
// Failures to read, reset or write the access key.
using WriteError = errortypes::ErrorKind<WriteErrorTag>;

// Loads the key from the "auth" file of the data directory, or makes and stores a new one. A
// data directory that cannot be made is returned as an error, like a key that cannot be read.
[[nodiscard]] errortypes::Result<> Init(const utils::Locations& locations);

// The key set by Init (empty before).
std::string Key();

// Compares a presented key with Key() in constant time; false while no key is set.
bool Matches(std::string_view presented);

}  // namespace vpnombrix::auth
