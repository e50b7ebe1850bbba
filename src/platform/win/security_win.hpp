#pragma once
// Security descriptors for the files this backend creates, where POSIX sets permission bits.
//
// Each is a protected DACL (nothing inherited from the folder), so the file gets exactly the
// access asked for, as fchmod gives on POSIX: the process's own user (the token's user; the
// system account for the service), SYSTEM and the Administrators group get the owner's rights,
// because on Windows those accounts can take any file anyway (as root can read any file on
// POSIX); "everyone else" is the Everyone group.
#include <windows.h>

#include <expected>
#include <system_error>

namespace vpnombrix::platform::win {

enum class FileRights {
  // Read and write for the owner only (FileAccess::OwnerOnly, PrivateFile::Kind::Data).
  OwnerReadWrite,
  // Read, write and run for the owner only (PrivateFile::Kind::Program).
  OwnerReadWriteRun,
  // Read and write for the owner, read for everyone (FileAccess::OwnerWriteAllRead).
  OwnerReadWriteAllRead,
  // Everything for the owner, read and run for everyone (FileAccess::Executable).
  OwnerAllAllReadRun,
};

// A security descriptor and the SECURITY_ATTRIBUTES that hand it to CreateFileW (the handle is
// not inherited).
class FileSecurity {
 public:
  static std::expected<FileSecurity, std::error_code> Make(FileRights rights);

  FileSecurity(FileSecurity&& other) noexcept;
  FileSecurity& operator=(FileSecurity&&) = delete;
  FileSecurity(const FileSecurity&) = delete;
  FileSecurity& operator=(const FileSecurity&) = delete;
  ~FileSecurity();

  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

 private:
  explicit FileSecurity(PSECURITY_DESCRIPTOR descriptor);
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace vpnombrix::platform::win
