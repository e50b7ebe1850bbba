/*
 * Checks how the access key is loaded from, or created in, a file named auth in a temporary
 * machine folder, and how presented keys are compared with it. The fixture points
 * VPNOMBRIX_MACHINE_DIR at that folder and builds the Locations that its Init() hands to
 * auth::Init. Key() and Matches() take no location, so they answer from what the latest Init()
 * left in the process, and a test has to call Init() before asking them.
 */
#include "auth/auth.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/test_support.hpp"

namespace vpnombrix::auth {
namespace {

namespace fs = std::filesystem;
using vpnombrix::testing::ReadFile;
using vpnombrix::testing::WriteFile;

class AuthInit : public ::testing::Test {
 protected:
  vpnombrix::testing::TempDir machine_;
  // Member order matters: the folder comes first because its path goes into the variable, which in
  // turn is set before Locations::Make runs below.
  vpnombrix::testing::ScopedEnv env_{"VPNOMBRIX_MACHINE_DIR", machine_.Path().string()};
  fs::path file_ = machine_ / "auth";
  utils::Locations locations_ = utils::Locations::Make(false);

  errortypes::Result<> Init() { return auth::Init(locations_); }
};

bool IsKey(const std::string& text) {
  // regex_match must cover the whole text, so 63 or 65 characters fail, and so does a key with a
  // line break after it.
  return std::regex_match(text, std::regex("[A-Za-z0-9]{64}"));
}

TEST_F(AuthInit, MissingFileGetsANewKeyWithoutLineBreak) {
  ASSERT_TRUE(Init());
  EXPECT_TRUE(IsKey(Key())) << Key();
  EXPECT_EQ(ReadFile(file_), Key());
#ifndef _WIN32
  // On Windows the file's access is an ACL, which the platform layer's tests check.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
#endif
  // A second start reads the same key.
  std::string first = Key();
  ASSERT_TRUE(Init());
  EXPECT_EQ(Key(), first);
}

TEST_F(AuthInit, BlankFileIsReplacedByANewKey) {
  WriteFile(file_, "  \n\t\r\n ");
  ASSERT_TRUE(Init());
  EXPECT_TRUE(IsKey(Key()));
  EXPECT_EQ(ReadFile(file_), Key());
}

TEST_F(AuthInit, EmptyFileIsReplacedByANewKey) {
  WriteFile(file_, "");
  ASSERT_TRUE(Init());
  EXPECT_TRUE(IsKey(Key()));
}

TEST_F(AuthInit, PaddedKeyIsTrimmedInMemoryAndLeftAloneOnDisk) {
  WriteFile(file_, "  \tsecret-key-123\r\n\n");
  ASSERT_TRUE(Init());
  EXPECT_EQ(Key(), "secret-key-123");
  EXPECT_EQ(ReadFile(file_), "  \tsecret-key-123\r\n\n");
}

TEST_F(AuthInit, UnreadableKeyIsAnAuthWriteError) {
  fs::create_directories(file_);  // a folder cannot be read as the key
  auto result = Init();
  ASSERT_FALSE(result);
  auto kind = std::dynamic_pointer_cast<const WriteError>(result.error());
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->GetMessage(), "auth: Failed to auth key");
}

TEST_F(AuthInit, ADataFolderThatCannotBeMadeIsAnErrorNotAFault) {
  WriteFile(machine_ / "file", "not a folder");
  // A regular file stands where the parent folder should be, so "sub" cannot be created under it;
  // the root stays as it was.
  locations_ = utils::Locations(false, locations_.Root(), machine_ / "file" / "sub");
  auto result = Init();
  ASSERT_FALSE(result);
  auto kind = std::dynamic_pointer_cast<const utils::IoError>(result.error());
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->GetMessage(), "utils: Failed to create data directory");
}

TEST_F(AuthInit, PresentedKeysAreComparedExactly) {
  WriteFile(file_, "abc123");
  ASSERT_TRUE(Init());
  EXPECT_TRUE(Matches("abc123"));
  // Near misses of "abc123": nothing, one character short, one too many, another case, a different
  // last character.
  for (const char* wrong : {"", "abc12", "abc1234", "ABC123", "abc124"})
    EXPECT_FALSE(Matches(wrong)) << wrong;
}

}  // namespace
}  // namespace vpnombrix::auth
