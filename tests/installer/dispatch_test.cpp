// The command line as the program reads it.
#include <gtest/gtest.h>

#include <chrono>

#include "installer/commands.hpp"

namespace vpnombrix::installer {
namespace {

// The first element is the program path and the second the command word, so "post_install" leaves
// action empty, while the third element in "tuntap install" becomes the action. The wait is the
// same for both words.
TEST(PivexCommandLine, WaitsTheFullFiveSecondsForTheServicesAndKeepsTheWords) {
  auto command = ParseCommandLine({"C:/Program Files/VPN Ombrix/pivex.exe", "post_install"});
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->word, "post_install");
  EXPECT_EQ(command->invocation.program, "C:/Program Files/VPN Ombrix/pivex.exe");
  EXPECT_FALSE(command->invocation.action.has_value());
  EXPECT_EQ(command->invocation.serviceStopWait, std::chrono::seconds(5));

  auto tuntap = ParseCommandLine({"pivex.exe", "tuntap", "install"});
  ASSERT_TRUE(tuntap.has_value());
  EXPECT_EQ(tuntap->word, "tuntap");
  EXPECT_EQ(tuntap->invocation.action, "install");
  EXPECT_EQ(tuntap->invocation.serviceStopWait, std::chrono::seconds(5));
}

// An empty list and a lone program path both give no value, so callers must check the result
// before using it.
TEST(PivexCommandLine, WithoutACommandWordNamesNoCommand) {
  EXPECT_FALSE(ParseCommandLine({}).has_value());
  EXPECT_FALSE(ParseCommandLine({"pivex.exe"}).has_value());
}

}  // namespace
}  // namespace vpnombrix::installer
