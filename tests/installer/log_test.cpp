/*
 * Checks how log lines are formatted, how log files are opened and which file a Logger writes to.
 * Formatting is tested on a fixed time, so whole lines can be compared. The file tests write into
 * a temporary folder and read the result back, either raw or through LogEntries where the stamp
 * varies with the clock.
 */
#include "installer/log.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <system_error>

#include "log_entries.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::installer {
namespace {

using vpnombrix::testing::ReadFile;
using vpnombrix::testing::TempDir;
using vpnombrix::testing::WriteFile;

// Builds a time point from local calendar fields. The C structure counts years from 1900 and
// months from zero, so 2024 and 3 are stored as 124 and 2.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute,
                                                int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies; a fixed 0 or 1 could
  // shift the hour on some dates.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The blank is added even next to an item that ends in one, so "Not Found: " and "/p" end up two
// blanks apart. The closing line feed is also added after "done\n", which gives two. An empty list
// prints as "[]", an empty string still gets its blank, and an error code prints as its message.
TEST(PivexLogLine, StartsWithTheLocalDateAndTimeAndSeparatesItemsByOneBlank) {
  auto time = LocalTime(2024, 3, 5, 17, 8, 9);
  EXPECT_EQ(FormatLogLine(
                time, {"Post Install", "command output", "/x/sc.exe",
                       std::vector<std::string>{"/x/sc.exe", "stop", "vpnombrix"}, "\n", "done\n"}),
            "2024/03/05 17:08:09 Post Install command output /x/sc.exe [/x/sc.exe stop "
            "vpnombrix] \n done\n\n");
  EXPECT_EQ(FormatLogLine(time, {"Virtual Space Not Found: ", "/p"}),
            "2024/03/05 17:08:09 Virtual Space Not Found:  /p\n");
  EXPECT_EQ(FormatLogLine(time, {std::vector<std::string>{}, std::string()}),
            "2024/03/05 17:08:09 [] \n");
  EXPECT_EQ(FormatLogLine(time, {std::make_error_code(std::errc::no_such_file_or_directory)}),
            "2024/03/05 17:08:09 No such file or directory\n");
}

// The earlier content is longer than the new text, so any of it left behind would show after
// "short". Write adds neither a stamp nor a line feed of its own.
TEST(PivexLogFile, OpeningTruncatesAnEarlierLongerLog) {
  TempDir dir;
  WriteFile(dir / "a.log", std::string(500, 'x') + "\n");
  {
    auto file = LogFile::Open(dir / "a.log");
    ASSERT_TRUE(file.has_value());
    (*file)->Write("short\n");
  }
  EXPECT_EQ(ReadFile(dir / "a.log"), "short\n");
}

// The error arrives as a pointer to an exception, so the cast is needed to reach the system error
// code.
TEST(PivexLogFile, OpeningFailsInAMissingFolder) {
  TempDir dir;
  auto file = LogFile::Open(dir / "missing" / "a.log");
  ASSERT_FALSE(file.has_value());
  const auto* failure = dynamic_cast<const std::system_error*>(file.error().get());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code(), std::errc::no_such_file_or_directory);
}

// CurrentLog objects nest: the inner one takes over while it lives, and its end makes the outer
// file current again. Lines printed before the outer one exists or after it ends go nowhere and
// cause no failure.
TEST(PivexLogger, WritesToTheCurrentFileAndGivesTheEarlierOneBack) {
  TempDir dir;
  Logger log;
  log.Print({"dropped: nothing is current"});
  {
    CurrentLog outer(log, *LogFile::Open(dir / "outer.log"));
    log.Print({"outer", "one"});
    {
      CurrentLog inner(log, *LogFile::Open(dir / "inner.log"));
      log.Print({"inner"});
    }
    log.Print({"outer", "two"});
  }
  log.Print({"dropped again"});
  EXPECT_EQ(test::LogEntries(dir / "outer.log"),
            (std::vector<std::string>{"outer one", "outer two"}));
  EXPECT_EQ(test::LogEntries(dir / "inner.log"), (std::vector<std::string>{"inner"}));
}

}  // namespace
}  // namespace vpnombrix::installer
