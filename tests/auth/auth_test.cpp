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
  vpnombrix::testing::ScopedEnv env_{"VPNOMBRIX_MACHINE_DIR", machine_.Path().string()};
  fs::path file_ = machine_ / "auth";
};

bool IsKey(const std::string& text) {
  return std::regex_match(text, std::regex("[A-Za-z0-9]{64}"));
}

TEST_F(AuthInit, MissingFileGetsANewKeyWithoutLineBreak) {
  ASSERT_EQ(Init(), nullptr);
  EXPECT_TRUE(IsKey(Key())) << Key();
  EXPECT_EQ(ReadFile(file_), Key());
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  // A second start reads the same key.
  std::string first = Key();
  ASSERT_EQ(Init(), nullptr);
  EXPECT_EQ(Key(), first);
}

TEST_F(AuthInit, BlankFileIsReplacedByANewKey) {
  WriteFile(file_, "  \n\t\r\n ");
  ASSERT_EQ(Init(), nullptr);
  EXPECT_TRUE(IsKey(Key()));
  EXPECT_EQ(ReadFile(file_), Key());
}

TEST_F(AuthInit, EmptyFileIsReplacedByANewKey) {
  WriteFile(file_, "");
  ASSERT_EQ(Init(), nullptr);
  EXPECT_TRUE(IsKey(Key()));
}

TEST_F(AuthInit, PaddedKeyIsTrimmedInMemoryAndLeftAloneOnDisk) {
  WriteFile(file_, "  \tsecret-key-123\r\n\n");
  ASSERT_EQ(Init(), nullptr);
  EXPECT_EQ(Key(), "secret-key-123");
  EXPECT_EQ(ReadFile(file_), "  \tsecret-key-123\r\n\n");
}

TEST_F(AuthInit, UnreadableKeyIsAnAuthWriteError) {
  fs::create_directories(file_);  // a folder cannot be read as the key
  auto error = Init();
  ASSERT_NE(error, nullptr);
  auto kind = std::dynamic_pointer_cast<const WriteError>(error);
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->GetMessage(), "auth: Failed to auth key");
}

TEST_F(AuthInit, PresentedKeysAreComparedExactly) {
  WriteFile(file_, "abc123");
  ASSERT_EQ(Init(), nullptr);
  EXPECT_TRUE(Matches("abc123"));
  for (const char* wrong : {"", "abc12", "abc1234", "ABC123", "abc124"})
    EXPECT_FALSE(Matches(wrong)) << wrong;
}

}  // namespace
}  // namespace vpnombrix::auth
