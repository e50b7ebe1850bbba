// Registry values through the Win32 API, under a key of the test's own in HKEY_CURRENT_USER.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/registry.hpp"

namespace vpnombrix::platform::registry {
namespace {

// The process id in the key name keeps test programs that run at the same time apart. TearDown
// runs after each test and ignores its results, as a test may have created no key at all.
class RegistryWin : public ::testing::Test {
 protected:
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, wideRoot_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, wideRoot_.c_str());
  }
  const std::string root_ = "Software\\VPNOmbrix-test-" + std::to_string(::GetCurrentProcessId());
  const std::wstring wideRoot_ = L"Software\\VPNOmbrix-test-" + std::to_wstring(::GetCurrentProcessId());
  // Built from root_, so it must be declared after it: members are initialized in the order of
  // declaration.
  const std::string layers_ = root_ + "\\AppCompatFlags\\Layers";
};

TEST_F(RegistryWin, OpenNeverCreatesAKey) {
  auto key = Key::Open(Hive::CurrentUser, layers_);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), std::errc::no_such_file_or_directory);
  HKEY probe = nullptr;
  // Probes the root rather than the leaf, so that an Open which created only the parent keys would
  // be noticed too.
  EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, wideRoot_.c_str(), 0, KEY_READ, &probe),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryWin, ValuesRoundTripAndAreWhatWindowsReads) {
  // None of the levels exists yet, so CreateKey has to make the parents as well. It returns an
  // error code, and false means success.
  ASSERT_FALSE(CreateKey(Hive::CurrentUser, layers_));
  auto key = Key::Open(Hive::CurrentUser, layers_);
  ASSERT_TRUE(key) << key.error().message();
  // Backslashes separate keys in a key path but are ordinary characters in a value name, so this
  // must stay one value.
  const std::string name = R"(C:\Program Files\VPN Ombrix\VPN Ombrix.exe)";
  ASSERT_FALSE(key->SetString(name, "RunAsInvoker"));
  ASSERT_FALSE(key->SetString("Ünïcode", "väluë ✓"));
  // The largest DWORD, which would show any narrowing or sign mix-up on the way.
  ASSERT_FALSE(key->SetDword("DisabledComponents", 0xFFFFFFFFul));
  EXPECT_EQ(key->GetString(name).value(), "RunAsInvoker");
  EXPECT_EQ(key->GetString("Ünïcode").value(), "väluë ✓");
  EXPECT_EQ(key->GetDword("DisabledComponents").value(), 0xFFFFFFFFul);
  EXPECT_EQ(key->GetString("missing").error(), std::errc::no_such_file_or_directory);
  // A value of another type is refused, not reinterpreted.
  EXPECT_FALSE(key->GetString("DisabledComponents"));
  EXPECT_FALSE(key->GetDword(name));

  // As the system sees them: a REG_SZ and a REG_DWORD.
  const std::wstring path = wideRoot_ + L"\\AppCompatFlags\\Layers";
  wchar_t text[64];
  // The size is in bytes, 128 for 64 wide characters, and the call overwrites it with the length
  // of the data. It is therefore set again before the number is read.
  DWORD size = sizeof text;
  DWORD type = 0;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, path.c_str(),
                           L"C:\\Program Files\\VPN Ombrix\\VPN Ombrix.exe", RRF_RT_ANY, &type,
                           text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(text), L"RunAsInvoker");
  DWORD number = 0;
  size = sizeof number;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"DisabledComponents", RRF_RT_ANY,
                           &type, &number, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(number, 0xFFFFFFFFu);

  // Hives are separate trees.
  EXPECT_FALSE(Key::Open(Hive::LocalMachine, layers_));
}

TEST_F(RegistryWin, ReadsTheWindowsVersionKey) {
  auto key = Key::Open(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  ASSERT_TRUE(key) << key.error().message();
  auto version = key->GetString("CurrentVersion");
  ASSERT_TRUE(version) << version.error().message();
  // Only presence is checked, as the text depends on the system.
  EXPECT_FALSE(version->empty());
}

}  // namespace
}  // namespace vpnombrix::platform::registry
