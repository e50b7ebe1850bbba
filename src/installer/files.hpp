#pragma once
// Whole-file reads and writes for the executable swap and the settings migration, with the
// failing call's error code.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vpnombrix::installer {

[[nodiscard]] std::expected<std::string, std::error_code> ReadWholeFile(
    const std::filesystem::path& path);

// Creates or truncates path and writes content.
[[nodiscard]] std::error_code WriteWholeFile(const std::filesystem::path& path,
                                             const std::string& content);

// Deletes a file; a missing file is an error, as the callers delete files they just used.
[[nodiscard]] std::error_code RemoveFile(const std::filesystem::path& path);

// Puts content in place of target in one step: it is written to a new file beside target
// (target's name with ".tmp" appended), made executable and flushed to the disk, then renamed
// over target. Target is therefore either the old file or the whole new one, never missing,
// empty or partial, even after a power loss. Something left under the temporary name by an
// earlier run is removed first when it is a file or a link (never following the link); a
// folder there is reported as a write failure and left alone.
struct ReplaceFailure {
  enum class Stage {
    // The temporary file could not be cleared, created or written.
    Write,
    // Target is missing (when it must exist) or could not be replaced.
    Remove,
  };
  Stage stage;
  std::error_code error;
};
enum class Target { MustExist, MayBeMissing };
[[nodiscard]] std::expected<void, ReplaceFailure> ReplaceExecutable(
    const std::filesystem::path& target, const std::string& content, Target existing);

}  // namespace vpnombrix::installer
