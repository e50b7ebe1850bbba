#pragma once
// The error kinds of the Tor module.

#include "errortypes/errortypes.hpp"

namespace vpnombrix::tor {

struct ExecErrorTag;
struct ReadErrorTag;
// Starting or stopping the Tor process failed, or a page could not be fetched through Tor.
using ExecError = errortypes::ErrorKind<ExecErrorTag>;
// Reading Tor's output failed.
using ReadError = errortypes::ErrorKind<ReadErrorTag>;

}  // namespace vpnombrix::tor
