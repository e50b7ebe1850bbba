#pragma once
// Whole-file reads, atomic replacement and appends.
//
// Every std::string path and text handed to the platform layer is UTF-8; the Windows backend
// converts to UTF-16 at the API. Paths are std::filesystem::path, opened as such (never through
// a narrow c_str()).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vpnombrix::platform {

// Reads a whole regular file of at most limit bytes. The file is opened without following a
// final symbolic link and checked on the open handle, so a FIFO, a device, a folder or a link
// is refused (std::errc::invalid_argument, or too_many_symbolic_link_levels for a link) without
// blocking, and a file larger than limit is refused (std::errc::file_too_large) without reading
// it whole.
[[nodiscard]] std::expected<std::string, std::error_code> ReadFile(
    const std::filesystem::path& path, std::uintmax_t limit = UINTMAX_MAX);

// Permission bits of files this layer creates, where the system has them.
enum class FileAccess {
  // Read and write for the owner only (an owner-only ACL on Windows).
  OwnerOnly,
  // Read and write for the owner, read for everyone else.
  OwnerWriteAllRead,
  // A program: everything for the owner, read and run for everyone else.
  Executable,
};

// Creates path as a new file (failing with std::errc::file_exists when anything, a link
// included, is there already), writes content and flushes it to the disk before closing.
[[nodiscard]] std::expected<void, std::error_code> WriteNewFile(const std::filesystem::path& path,
                                                                std::string_view content,
                                                                FileAccess access);

// Replaces path with content in one step: the text goes to a new file beside it (path's name
// with ".tmp-" and a random suffix), is flushed to the disk, then renamed over path, so a crash
// or a power loss leaves the old or the whole new content, never an empty or partial file.
// The temporary file is removed on failure. (Not called ReplaceFile: windows.h makes that name
// a macro.)
[[nodiscard]] std::expected<void, std::error_code> ReplaceFileContent(
    const std::filesystem::path& path, std::string_view content, FileAccess access);

// The prefix of ReplaceFileContent's temporary files for path (path's file name and ".tmp-"),
// so that leftovers of a crash can be found and removed.
std::string ReplaceTempPrefix(const std::filesystem::path& path);

// Removes leftovers of ReplaceFileContent for path (files beside it named with
// ReplaceTempPrefix).
// Returns how many were removed.
std::size_t RemoveReplaceLeftovers(const std::filesystem::path& path);

// Appends data to a file in one write, creating the file (read and write for everyone, less the
// process's mask) when missing. The file is closed again before returning.
[[nodiscard]] std::expected<void, std::error_code> AppendToFile(const std::filesystem::path& file,
                                                                std::string_view data);

}  // namespace vpnombrix::platform
