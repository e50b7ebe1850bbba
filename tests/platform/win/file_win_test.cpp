// Files on Windows: reads that refuse what is not a plain file, owner-only ACLs, atomic
// replacement, appends and the log file that others may read, rename and remove while it is
// open, and the private file that nobody else may change while it is held.
#include <windows.h>
// The security descriptor functions need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/file.hpp"
#include "platform/log_file.hpp"
#include "platform/private_file.hpp"
#include "platform/process.hpp"
#include "support/named_case.hpp"
#include "win/win_test_support.hpp"

namespace vpnombrix::platform {
namespace {
namespace fs = std::filesystem;
using wintest::ReadAll;
using wintest::TempFolder;
using wintest::WriteAll;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE openFor(const fs::path& path, DWORD access, DWORD share) {
  return ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(ReadFileWin, ReadsAPlainFileAndRefusesEverythingElse) {
  TempFolder dir;
  WriteAll(dir / L"plain", "content");
  EXPECT_EQ(ReadFile(dir / L"plain").value(), "content");
  EXPECT_EQ(ReadFile(dir / L"plain", 7).value(), "content");
  EXPECT_EQ(ReadFile(dir / L"plain", 6).error(), std::errc::file_too_large);
  EXPECT_EQ(ReadFile(dir.Path()).error(), std::errc::is_a_directory);
  EXPECT_EQ(ReadFile(L"NUL").error(), std::errc::invalid_argument);
  EXPECT_EQ(ReadFile(dir / L"missing").error(), std::errc::no_such_file_or_directory);
}

TEST(ReadFileWin, NeverReadsThroughALink) {
  TempFolder dir;
  WriteAll(dir / L"target", "secret");
  if (!::CreateSymbolicLinkW((dir / L"link").c_str(), (dir / L"target").c_str(), 0)) {
    GTEST_SKIP() << "no symbolic link can be made here (error " << ::GetLastError()
                 << "; Windows needs the privilege or developer mode)";
  }
  auto read = ReadFile(dir / L"link");
  ASSERT_FALSE(read) << "read through the link: " << *read;
  // Wine refuses to open the link itself at all (not found); Windows opens it and the check
  // finds the reparse point.
  if (!wintest::UnderWine()) {
    EXPECT_EQ(read.error(), std::errc::too_many_symbolic_link_levels);
  }
}

// The DACL of a file as trustee SID text to access mask, and whether it is protected.
struct Acl {
  bool isProtected = false;
  std::map<std::wstring, DWORD> allowed;
};

Acl aclOf(const fs::path& path) {
  Acl acl;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return acl;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  acl.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(&allowed->SidStart, &sid)) {
      acl.allowed[sid] |= allowed->Mask;
      ::LocalFree(sid);
    }
  }
  ::LocalFree(descriptor);
  return acl;
}

std::wstring currentUser() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[256];
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid);
  std::wstring text(sid);
  ::LocalFree(sid);
  return text;
}

struct AccessCase : testing::NamedCase<AccessCase> {
  FileAccess access;
  // What Everyone gets: nothing, read, or read and run.
  DWORD everyone;
};

class WriteNewFileWin : public ::testing::TestWithParam<AccessCase> {};

TEST_P(WriteNewFileWin, GivesTheFileExactlyTheAccessAskedFor) {
  const auto& c = GetParam();
  TempFolder dir;
  const auto file = dir / L"new";
  ASSERT_TRUE(WriteNewFile(file, "data", c.access));
  EXPECT_EQ(ReadAll(file), "data");
  EXPECT_EQ(WriteNewFile(file, "other", c.access).error(), std::errc::file_exists);
  EXPECT_EQ(ReadAll(file), "data");

  const Acl acl = aclOf(file);
  EXPECT_EQ(acl.allowed.contains(L"S-1-1-0"), c.everyone != 0);
  // Wine keeps no ACL: it shows one made from the Unix permission bits that it derived from
  // ours, which holds the Everyone entry (or not) but nothing more.
  if (wintest::UnderWine()) GTEST_SKIP() << "the exact ACL needs Windows: Wine keeps none";
  EXPECT_TRUE(acl.isProtected) << "inherits ACEs from the folder";
  std::set<std::wstring> trustees;
  for (const auto& [sid, mask] : acl.allowed) trustees.insert(sid);
  std::set<std::wstring> expected = {currentUser(), L"S-1-5-18", L"S-1-5-32-544"};
  if (c.everyone != 0) expected.insert(L"S-1-1-0");
  EXPECT_EQ(trustees, expected);
  if (c.everyone != 0) {
    EXPECT_EQ(acl.allowed.at(L"S-1-1-0"), c.everyone);
  }
  EXPECT_EQ(acl.allowed.at(L"S-1-5-18") & (FILE_GENERIC_READ | FILE_GENERIC_WRITE),
            static_cast<DWORD>(FILE_GENERIC_READ | FILE_GENERIC_WRITE));
}

INSTANTIATE_TEST_SUITE_P(
    Access, WriteNewFileWin,
    ::testing::Values(AccessCase{"OwnerOnly", FileAccess::OwnerOnly, 0},
                      AccessCase{"OwnerWriteAllRead", FileAccess::OwnerWriteAllRead,
                                 FILE_GENERIC_READ},
                      AccessCase{"Executable", FileAccess::Executable,
                                 FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}),
    testing::CaseName);

TEST(ReplaceFileWin, ReplacesTheFileAndLeavesNothingBeside) {
  TempFolder dir;
  const auto file = dir / L"config ü";
  WriteAll(file, "old");
  auto replaced = ReplaceFileContent(file, "new", FileAccess::OwnerWriteAllRead);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(ReadAll(file), "new");
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);

  WriteAll(dir / (L"config ü.tmp-" + std::wstring(L"abc")), "leftover");
  EXPECT_EQ(RemoveReplaceLeftovers(file), 1u);
  EXPECT_EQ(ReadAll(file), "new");
}

TEST(AppendToFileWin, AppendsWhileOthersReadAndWriteTheFile) {
  TempFolder dir;
  const auto file = dir / L"log";
  ASSERT_TRUE(AppendToFile(file, "one\n"));
  HANDLE reader = openFor(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(AppendToFile(file, "two\n"));
  ::CloseHandle(reader);
  EXPECT_EQ(ReadAll(file), "one\ntwo\n");
}

TEST(LogFileWin, OthersMayReadRenameAndRemoveTheOpenLog) {
  TempFolder dir;
  const auto path = dir / L"vpnombrix.log";
  LogFile log;
  ASSERT_TRUE(log.Open(path));
  ASSERT_TRUE(log.Append("first\n"));
  EXPECT_EQ(log.SizeIfAt(path), 6u);
  EXPECT_EQ(ReadAll(path), "first\n");  // the client reads it while it is open

  // Rotated by someone else: the name no longer leads to the open file.
  ASSERT_TRUE(::MoveFileExW(path.c_str(), (dir / L"vpnombrix.log.1").c_str(), 0))
      << ::GetLastError();
  EXPECT_FALSE(log.SizeIfAt(path));
  ASSERT_TRUE(log.Append("second\n"));
  EXPECT_EQ(ReadAll(dir / L"vpnombrix.log.1"), "first\nsecond\n");

  // A new file under the old name is another file.
  WriteAll(path, "other");
  EXPECT_FALSE(log.SizeIfAt(path));
  log.Close();

  ASSERT_TRUE(log.Open(path));
  EXPECT_EQ(log.SizeIfAt(path), 5u);
  EXPECT_TRUE(::DeleteFileW(path.c_str())) << ::GetLastError();
  log.Close();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(log.Append("x").error(), std::errc::bad_file_descriptor);
}

TEST(LogFileWin, IsNotInheritedByStartedPrograms) {
  TempFolder dir;
  const auto path = dir / L"vpnombrix.log";
  LogFile log;
  ASSERT_TRUE(log.Open(path));
  auto child = Child::Start(wintest::ChildProgram(), {"sleep", "60000"}, {});
  ASSERT_TRUE(child);
  log.Close();
  // Only a handle left in the child would keep the file from being opened without sharing.
  HANDLE alone = openFor(path, GENERIC_READ, 0);
  EXPECT_NE(alone, INVALID_HANDLE_VALUE) << ::GetLastError();
  if (alone != INVALID_HANDLE_VALUE) ::CloseHandle(alone);
}

TEST(PrivateFileWin, NobodyElseWritesRenamesOrRemovesItWhileItIsHeldButItRuns) {
  TempFolder dir;
  const auto path = dir / L"ombrixup.exe";
  WriteAll(path, "planted");
  const std::string program = ReadAll(wintest::ChildProgram());
  ASSERT_FALSE(program.empty());
  auto file = PrivateFile::Create(path, program, PrivateFile::Kind::Program);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(file->Held());

  HANDLE writer = openFor(path, GENERIC_WRITE, kShareAll);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  EXPECT_FALSE(::MoveFileExW(path.c_str(), (dir / L"moved.exe").c_str(), 0));
  EXPECT_FALSE(::DeleteFileW(path.c_str()));
  EXPECT_EQ(ReadAll(path), program);

  // Started from the held file.
  auto run = platform::Run(path.string(), {"out-err", "7"});
  EXPECT_EQ(run.exitCode, 7) << run.FailureText();

  EXPECT_FALSE(file->Discard());
  EXPECT_FALSE(file->Held());
  EXPECT_FALSE(fs::exists(path));
}

TEST(PrivateFileWin, ReplacesALinkNotItsTargetAndRefusesAFolder) {
  TempFolder dir;
  WriteAll(dir / L"target", "keep");
  if (::CreateSymbolicLinkW((dir / L"link").c_str(), (dir / L"target").c_str(), 0)) {
    auto file = PrivateFile::Create(dir / L"link", "new", PrivateFile::Kind::Data);
    ASSERT_TRUE(file) << file.error().message();
    file->Release();
    EXPECT_EQ(ReadAll(dir / L"target"), "keep");
    EXPECT_EQ(ReadAll(dir / L"link"), "new");
    EXPECT_FALSE(fs::is_symlink(dir / L"link"));
  }
  fs::create_directory(dir / L"folder");
  auto refused = PrivateFile::Create(dir / L"folder", "x", PrivateFile::Kind::Data);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace vpnombrix::platform
