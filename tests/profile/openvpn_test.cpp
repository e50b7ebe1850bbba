// OpenVPN as the profiles call it: the command line of a run, the clean-up of stray OpenVPN
// processes (fake taskkill and tasklist) and the code page 866 decoder of their output.

#include "profile/openvpn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdlib>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::profile {
namespace {

using Strings = std::vector<std::string>;

TEST(OpenVPNArgs, OptionalArgumentsFollowTheirConditions) {
  struct Case {
    Profile::Fields fields;
    std::string auth;
    // What follows the fixed arguments, in exact order: the credentials pair if there is one, then
    // the DNS block, then the custom resolver.
    Strings tail;
  };
  const Case cases[] = {
      {{}, "", {"--block-outside-dns"}},
      {{}, "a.auth", {"--auth-user-pass", "a.auth", "--block-outside-dns"}},
      {{.DNS = "10.0.0.1", .CustomDNS = false}, "", {"--block-outside-dns"}},
      {{.DNS = "", .CustomDNS = true}, "", {"--block-outside-dns"}},
      {{.DNS = " \t", .CustomDNS = true}, "", {"--block-outside-dns"}},
      {{.DNS = "\t8.8.8.8 ", .CustomDNS = true},
       "",
       {"--block-outside-dns", "--dhcp-option", "DNS", "8.8.8.8"}},
      {{.DNS = " 2001:db8::53", .CustomDNS = true},
       "",
       {"--block-outside-dns", "--dhcp-option", "DNS", "2001:db8::53"}},
      // Never an option of its own.
      {{.DNS = "--route-nopull", .CustomDNS = true}, "", {"--block-outside-dns"}},
      {{.DNS = "10.0.0.1 --route-nopull", .CustomDNS = true}, "", {"--block-outside-dns"}},
  };
  for (const auto& c : cases) {
    Strings expected{"--config", "cfg", "--verb", "2", "--script-security", "1"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    // Comparing whole vectors also catches an extra or misplaced argument; the streamed DNS and
    // auth values tell which row failed.
    EXPECT_EQ(OpenVPNArgs(c.fields, "cfg", c.auth), expected) << c.fields.DNS << c.auth;
  }
}

// The reference is iconv on POSIX, the system's own code page 866 on Windows.
TEST(DecodeCP866, MatchesIconvOnEveryByte) {
  vpnombrix::testing::TempDir tmp;
  std::string all;
  for (int b = 0; b < 256; ++b) {
    // Zero is left out, so the input is the 255 bytes 0x01 to 0xFF in ascending order and the
    // comparison says nothing about a zero byte.
    if (b != 0) all += static_cast<char>(b);
  }
#ifdef _WIN32
  // The system's own table of the code page.
  const int wideSize = ::MultiByteToWideChar(866, MB_ERR_INVALID_CHARS, all.data(),
                                             static_cast<int>(all.size()), nullptr, 0);
  // Zero means the conversion failed, so the skip has to come before the result is used as a
  // buffer size.
  if (wideSize <= 0) GTEST_SKIP() << "the system cannot decode code page 866 here";
  std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
  ::MultiByteToWideChar(866, MB_ERR_INVALID_CHARS, all.data(), static_cast<int>(all.size()),
                        wide.data(), wideSize);
  // The call without a buffer only measures. As the input length is given explicitly, no
  // terminator is counted and the string has exactly the size of the decoded text.
  std::string reference(static_cast<std::size_t>(::WideCharToMultiByte(
                            CP_UTF8, 0, wide.data(), wideSize, nullptr, 0, nullptr, nullptr)),
                        '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideSize, reference.data(),
                        static_cast<int>(reference.size()), nullptr, nullptr);
  EXPECT_EQ(DecodeCP866(all), reference);
#else
  vpnombrix::testing::WriteFile(tmp / "in", all);
  const auto command = fmt::format("iconv -f CP866 -t UTF-8 '{}' > '{}'", (tmp / "in").string(),
                                   (tmp / "out").string());
  // A nonzero status covers both a missing iconv and one that lacks this code page.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "iconv cannot decode CP866 here";
  EXPECT_EQ(DecodeCP866(all), vpnombrix::testing::ReadFile(tmp / "out"));
#endif
  // The lowercase Cyrillic letters lie in two separate ranges, and this word uses both: 0xA8 is
  // "и", 0xE0 is "р".
  EXPECT_EQ(DecodeCP866("\x8f\xe0\xa8\xa2\xa5\xe2"), "Привет");
}

TEST(KillOpenVPN, EndsEveryOpenVPNThenListsAndDecodes) {
  vpnombrix::testing::FakeTools tools;
  vpnombrix::testing::LogCapture logs;
  tools.Install("taskkill.exe");
  tools.Install("tasklist.exe");
  // Given in hex because these bytes are not valid UTF-8, which JSON text has to be. The nonzero
  // exit checks that a failed kill still leads to the listing.
  tools.Script("taskkill.exe", {{"stdout_hex", "8ee8a8a1aaa0"}, {"exit", 128}});
  tools.Script("tasklist.exe", {{"stdout", "openvpn.exe 42"}});
  killOpenVPN();
  EXPECT_EQ(tools.CallLines(), (Strings{"taskkill.exe /F /IM openvpn.exe", "tasklist.exe"}));
  auto messages = logs.Messages();
  const auto taskkill = (tools.BinDir() / "taskkill.exe").string();
  // This entry keeps the bytes as the tool printed them; only the "decodeRu" entries carry
  // readable text.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "openvpnkill command output " + taskkill +
                          " [/F /IM openvpn.exe]\n\x8e\xe8\xa8\xa1\xaa\xa0"),
            messages.end())
      << ::testing::PrintToString(messages);
  auto decoded = logs.With("decodeRu");
  // One entry per tool, in call order; a fatal check, since both are indexed below.
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(vpnombrix::testing::LogCapture::FieldText(decoded[0], "data"), "Ошибка");
  EXPECT_EQ(vpnombrix::testing::LogCapture::FieldText(decoded[1], "data"), "openvpn.exe 42");
}

}  // namespace
}  // namespace vpnombrix::profile
