#pragma once
// Whole-file reads and writes for the executable swap and the settings migration. A failure's
// message is the failing call's system error text.

#include <filesystem>
#include <string>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::installer {

[[nodiscard]] errortypes::Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Creates or truncates path and writes content.
[[nodiscard]] errortypes::Result<> WriteWholeFile(const std::filesystem::path& path,
                                                  const std::string& content);

// Deletes a file; a missing file is an error, as the callers delete files they just used.
[[nodiscard]] errortypes::Result<> RemoveFile(const std::filesystem::path& path);

// Puts content in place of target in one step: it is written to a new file beside target
// (target's name with ".tmp" appended), made executable and flushed to the disk, then renamed
// over target. Target is therefore either the old file or the whole new one, never missing,
// empty or partial, even after a power loss. Something left under the temporary name by an
// earlier run is removed first when it is a file or a link (never following the link); a
// folder there is reported as a write failure and left alone. The failure is one of the two
// kinds below; its message is the system error text.
struct ReplaceWriteTag;
struct ReplaceRemoveTag;
// The temporary file could not be cleared, created or written.
using ReplaceWriteError = errortypes::ErrorKind<ReplaceWriteTag>;
// Target is missing (when it must exist) or could not be replaced.
using ReplaceRemoveError = errortypes::ErrorKind<ReplaceRemoveTag>;
enum class Target { MustExist, MayBeMissing };
[[nodiscard]] errortypes::Result<> ReplaceExecutable(const std::filesystem::path& target,
                                                     const std::string& content, Target existing);

}  // namespace vpnombrix::installer
