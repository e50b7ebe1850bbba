/*
 * Builds the security descriptor for a new file by composing an SDDL string and letting Windows
 * convert it. Make takes the process user's SID, picks an access mask for the requested rights,
 * joins one allow entry per trustee and wraps the converted descriptor in a FileSecurity. That
 * object owns the descriptor and frees it, so the pointer from Attributes() is good only while the
 * object lives.
 */
#include "platform/win/security_win.hpp"

#include <sddl.h>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <memory>
#include <string>

#include "platform/win/win_util.hpp"

namespace vpnombrix::platform::win {
namespace {

// Access masks: everything; everything but running; read (FILE_GENERIC_READ); read and run
// (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
constexpr DWORD kAll = FILE_ALL_ACCESS;
constexpr DWORD kAllButRun = FILE_ALL_ACCESS & ~static_cast<DWORD>(FILE_EXECUTE);
constexpr DWORD kRead = FILE_GENERIC_READ;
constexpr DWORD kReadRun = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

// The process token's user as a SID string ("S-1-5-18" for the system account).
std::expected<std::wstring, std::error_code> tokenUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return std::unexpected(LastError());
  }
  UniqueHandle token(raw);
  // The first call passes no buffer and is expected to fail; it only reports the size needed, so a
  // size still at 0 means a real error.
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::unexpected(LastError());
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!::GetTokenInformation(token.Get(), TokenUser, buffer.get(), size, &size)) {
    return std::unexpected(LastError());
  }
  // The SID this points to lies inside buffer, which must outlive the conversion to text.
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.get());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::unexpected(LastError());
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// One allow entry: allow(kRead, L"WD") gives "(A;;0x00120089;;;WD)".
std::wstring allow(DWORD mask, std::wstring_view trustee) {
  return fmt::format(L"(A;;0x{:08x};;;{})", mask, trustee);
}

}  // namespace

FileSecurity::FileSecurity(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

// Delegating rebuilds attributes_ around the same descriptor; other is then emptied so that only
// one object frees it.
FileSecurity::FileSecurity(FileSecurity&& other) noexcept : FileSecurity(other.descriptor_) {
  other.descriptor_ = nullptr;
  other.attributes_.lpSecurityDescriptor = nullptr;
}

FileSecurity::~FileSecurity() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

std::expected<FileSecurity, std::error_code> FileSecurity::Make(FileRights rights) {
  // The user never changes for the life of the process.
  static const std::expected<std::wstring, std::error_code> user = tokenUser();
  // A failed lookup is kept too: the static is set once, so later calls return the same error.
  if (!user) return std::unexpected(user.error());

  const DWORD owner = rights == FileRights::OwnerReadWrite || rights == FileRights::OwnerReadWriteAllRead
                          ? kAllButRun
                          : kAll;
  // "P": protected, nothing is inherited from the folder.
  std::wstring sddl = L"D:P" + allow(owner, *user) + allow(owner, L"SY") + allow(owner, L"BA");
  if (rights == FileRights::OwnerReadWriteAllRead) sddl += allow(kRead, L"WD");
  if (rights == FileRights::OwnerAllAllReadRun) sddl += allow(kReadRun, L"WD");

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return std::unexpected(LastError());
  }
  return FileSecurity(descriptor);
}

}  // namespace vpnombrix::platform::win
