#pragma once
// What both file backends use from file.cpp (internal to the platform layer).
#include <string>

namespace vpnombrix::platform::detail {

// Ten random letters and digits for the temporary file of a replacement.
std::string RandomSuffix();

}  // namespace vpnombrix::platform::detail
