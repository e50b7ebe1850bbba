#pragma once
// Whole-file reads and writes for the executable swap and the settings migration, with the
// failing call's error code.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vpnombrix::pivex {

std::expected<std::string, std::error_code> ReadWholeFile(const std::filesystem::path& path);

// Creates or truncates path and writes content.
std::error_code WriteWholeFile(const std::filesystem::path& path, const std::string& content);

// Deletes a file; a missing file is an error, as the callers delete files they just used.
std::error_code RemoveFile(const std::filesystem::path& path);

// Puts content in place of target in one step: it is written to a temporary file beside
// target (target's name with ".tmp" appended), made executable, then renamed over target.
// Target is therefore either the old file or the whole new one, never missing or partial.
struct ReplaceFailure {
  enum class Stage { Write, Rename };
  Stage stage;
  std::error_code error;
};
std::expected<void, ReplaceFailure> ReplaceExecutable(const std::filesystem::path& target,
                                                      const std::string& content);

}  // namespace vpnombrix::pivex
