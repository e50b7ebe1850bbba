#pragma once
// A file that this process makes for one use and that nobody else may change while it is in
// use, such as a program that is checked and then started: the file is created new under its
// name (whatever was there is removed first, a link itself and never its target), with
// permission bits for the owner only, written and flushed, and held open until Release.
//
// The POSIX backend creates it with O_CREAT | O_EXCL | O_NOFOLLOW and mode 0600 (0700 for a
// program), so an earlier file or a planted link is never reused or written through. The
// Windows backend creates it with CREATE_NEW and an owner-only security descriptor, and holds
// it open without write or delete sharing (FILE_SHARE_READ only) between the check and the
// start, so that it can be read and run but not opened for writing, replaced or renamed.
//
// One task owns an object; it is not shared between tasks.

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace vpnombrix::platform {

class PrivateFile {
 public:
  enum class Kind {
    // Read and write for the owner.
    Data,
    // Read, write and run for the owner.
    Program,
  };

  // Removes whatever is at path, creates path as a new file of kind, writes content and flushes
  // it to the disk. On failure nothing of the new file is left behind. Fails with
  // std::errc::file_exists when something took the name again between the removal and the
  // creation, and with std::errc::is_a_directory (or the system's error) when a folder is there.
  [[nodiscard]] static std::expected<PrivateFile, std::error_code> Create(
      const std::filesystem::path& path, std::string_view content, Kind kind);

  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  // Releases the file (see Release).
  ~PrivateFile();

  const std::filesystem::path& Path() const { return path_; }
  // Whether the file is still held open.
  bool Held() const;

  // Closes the file and leaves it in place, for a program that has been started from it.
  void Release();

  // Closes the file and removes it, unless the name no longer leads to this file.
  [[nodiscard]] std::error_code Discard();

 private:
  struct Handle;
  PrivateFile(std::filesystem::path path, std::unique_ptr<Handle> handle);

  std::filesystem::path path_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace vpnombrix::platform
