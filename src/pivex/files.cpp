/*
 * Reads, writes, deletes and replaces whole files, returning error codes for failed file
 * operations. ReplaceExecutable builds on WriteWholeFile: it prepares a complete temporary file
 * beside the target and only then renames it into place.
 */
#include "pivex/files.hpp"

#include <cerrno>
#include <cstdio>

namespace vpnombrix::pivex {
namespace fs = std::filesystem;

namespace {

// Must be called straight after the failing call, before another library call can change errno.
std::error_code lastError() {
  return {errno, std::generic_category()};
}

}  // namespace

std::expected<std::string, std::error_code> ReadWholeFile(const fs::path& path) {
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  if (file == nullptr) return std::unexpected(lastError());
  std::string content;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  std::error_code error;
  // Taken before fclose, which may overwrite errno. A read error discards the part already read.
  if (std::ferror(file)) error = lastError();
  std::fclose(file);
  if (error) return std::unexpected(error);
  return content;
}

std::error_code WriteWholeFile(const fs::path& path, const std::string& content) {
  std::FILE* file = std::fopen(path.string().c_str(), "wb");
  if (file == nullptr) return lastError();
  std::error_code error;
  if (std::fwrite(content.data(), 1, content.size(), file) != content.size()) error = lastError();
  // Buffered data may only reach the system at fclose, so its failure counts as a write failure.
  // An earlier error is kept.
  if (std::fclose(file) != 0 && !error) error = lastError();
  return error;
}

std::error_code RemoveFile(const fs::path& path) {
  std::error_code error;
  // fs::remove returns false without an error for a missing file, so that case gets its own code
  // here.
  if (!fs::remove(path, error) && !error) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return error;
}

std::expected<void, ReplaceFailure> ReplaceExecutable(const fs::path& target,
                                                      const std::string& content) {
  fs::path temporary = target;
  temporary += ".tmp";
  auto fail = [&](ReplaceFailure::Stage stage, std::error_code error) {
    // Only a file of ours is cleaned up; anything else under that name is left as found.
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(temporary, ignored))) fs::remove(temporary, ignored);
    return std::unexpected(ReplaceFailure{stage, error});
  };
  std::error_code error = WriteWholeFile(temporary, content);
  if (!error) {
    fs::permissions(temporary,
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, error);
  }
  // Covers both the write and the permission change; either is reported as Stage::Write, with
  // target still untouched.
  if (error) return fail(ReplaceFailure::Stage::Write, error);
  fs::rename(temporary, target, error);
  if (error) return fail(ReplaceFailure::Stage::Rename, error);
  return {};
}

}  // namespace vpnombrix::pivex
