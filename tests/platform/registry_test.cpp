/*
 * Checks registry keys and values on a directory tree that stands in for the hives. Each test gets
 * a fresh temporary root, and a key must be created before it can be opened and its values written
 * and read.
 */
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace vpnombrix::platform::registry {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  vpnombrix::testing::TempDir root_;
  // Must stay below root_: members are initialised in declaration order, and this one needs the
  // directory's path.
  vpnombrix::testing::ScopedEnv env_{"VPNOMBRIX_REGISTRY_DIR", root_.Path().string()};
};

constexpr const char* kLayers =
    R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers)";

TEST_F(RegistryTest, MissingKeyIsNotCreatedByOpen) {
  auto key = Key::Open(Hive::CurrentUser, kLayers);
  EXPECT_FALSE(key.has_value());
  // A failed open must not leave even the upper directories of the key behind.
  EXPECT_FALSE(std::filesystem::exists(root_ / "HKEY_CURRENT_USER" / "SOFTWARE"));
}

TEST_F(RegistryTest, ValuesRoundTripWithPathLikeNames) {
  ASSERT_FALSE(CreateKey(Hive::CurrentUser, kLayers));
  auto key = Key::Open(Hive::CurrentUser, kLayers);
  ASSERT_TRUE(key.has_value());
  const std::string name = R"(C:\Program Files\VPN Ombrix\VPN Ombrix.exe)";
  ASSERT_FALSE(key->SetString(name, "RunAsInvoker"));
  // Slash, colon and percent sign can have a meaning in file names or their escaping, yet the
  // value must be found again under exactly this name.
  ASSERT_FALSE(key->SetString("/abs/path:odd%name", "second"));
  EXPECT_EQ(key->GetString(name).value(), "RunAsInvoker");
  EXPECT_EQ(key->GetString("/abs/path:odd%name").value(), "second");
  EXPECT_FALSE(key->GetString("missing").has_value());

  ASSERT_FALSE(key->SetDword("DisabledComponents", 255));
  EXPECT_EQ(key->GetDword("DisabledComponents").value(), 255u);
  // Hives are separate trees.
  EXPECT_FALSE(Key::Open(Hive::LocalMachine, kLayers).has_value());
}

}  // namespace
}  // namespace vpnombrix::platform::registry
