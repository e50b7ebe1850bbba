/*
 * Checks, byte for byte, the text that log entries become in the two layouts: formatPlain, which
 * the log file uses, and FormatConsole for standard error. Most plain cases sit in one table that
 * runs through a single parameterized test with a fixed time. The console tests also depend on
 * process-wide state, the TZ variable and a stamp that is reused within a second, so the times
 * they pass are chosen with care.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "logger/file_sender.hpp"
#include "logger/logger.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::logger {
namespace {

// 2024-05-01 13:07:09 in local time, whatever the machine's zone.
std::chrono::system_clock::time_point Fixed() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  // Months count from 0, so 4 is May.
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 13;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // Lets mktime decide whether summer time applies. With 0, a zone on summer time in May would
  // show 14:07:09 and kStamp would not match.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct FormatCase {
  const char* name;
  Level level;
  std::string message;
  Fields fields;
  std::string expected;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of dumping
// its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

class FormatPlain : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatPlain, WritesTheExactLine) {
  const auto& c = GetParam();
  EXPECT_EQ(formatPlain({Fixed(), c.level, c.message, c.fields}), c.expected);
}

const std::string kStamp = "[2024-05-01 13:07:09]";

// Fields sort by byte value, so "Upper" comes before "alpha". The field "error" is taken out of
// the list and its text follows on lines of its own, breaks kept. In the message, one final line
// break serves as the line's end and other breaks are escaped: "a\nb\n\n" keeps its last break and
// shows the first two as \n. When an error follows, that kept break stands beside the separating
// one, so "m\n" with "T" leaves an empty line between them.
INSTANTIATE_TEST_SUITE_P(
    Lines, FormatPlain,
    ::testing::Values(
        FormatCase{"info_with_field",
                   Level::Info,
                   "main: Service starting",
                   {{"version", "3.3.6"}},
                   kStamp + "[INFO] > main: Service starting | version=\"3.3.6\"\n"},
        FormatCase{
            "debug_has_no_tag", Level::Debug, "Handler: /ping", {}, kStamp + " > Handler: /ping\n"},
        FormatCase{"warning", Level::Warning, "w", {}, kStamp + "[WARN] > w\n"},
        FormatCase{"error", Level::Error, "e", {}, kStamp + "[ERRO] > e\n"},
        FormatCase{"fatal", Level::Fatal, "f", {}, kStamp + "[FATL] > f\n"},
        FormatCase{"panic", Level::Panic, "p", {}, kStamp + "[PANC] > p\n"},
        FormatCase{
            "fields_in_name_order_with_quoting",
            Level::Info,
            "m",
            {{"zeta", 42}, {"alpha", true}, {"mid", "a\"b\\c\nd\te"}, {"Upper", -7}},
            kStamp +
                "[INFO] > m | Upper=-7 | alpha=true | mid=\"a\\\"b\\\\c\\nd\\te\" | zeta=42\n"},
        FormatCase{"error_on_its_own_line_after_the_fields",
                   Level::Error,
                   "handlers: Handler error",
                   {{"error", errortypes::PlainCause("boom")}, {"path", "/x"}},
                   kStamp + "[ERRO] > handlers: Handler error | path=\"/x\"\nboom\n"},
        FormatCase{"empty_error_text_adds_nothing",
                   Level::Error,
                   "m",
                   {{"error", ""}},
                   kStamp + "[ERRO] > m\n"},
        FormatCase{"message_ending_in_line_break_gets_no_second",
                   Level::Info,
                   "m\n",
                   {},
                   kStamp + "[INFO] > m\n"},
        FormatCase{"line_break_then_error",
                   Level::Info,
                   "m\n",
                   {{"error", "T"}},
                   kStamp + "[INFO] > m\n\nT\n"},
        FormatCase{"error_text_ending_in_line_break",
                   Level::Info,
                   "m",
                   {{"error", "T\n"}},
                   kStamp + "[INFO] > m\nT\n"},
        // A client's text inside a message must not start a line of its own in the file.
        FormatCase{"line_break_in_message_is_escaped",
                   Level::Debug,
                   "Handler: /x?q=a\n[2024-05-01 13:07:09][ERRO] > forged",
                   {},
                   kStamp + " > Handler: /x?q=a\\n[2024-05-01 13:07:09][ERRO] > forged\n"},
        FormatCase{"control_characters_in_message_are_escaped",
                   Level::Info,
                   std::string("a\rb\tc\x01"
                               "d\x7f") +
                       '\0' + "e",
                   {},
                   kStamp + "[INFO] > a\\rb\\tc\\x01d\\x7f\\x00e\n"},
        FormatCase{"two_final_line_breaks_are_both_escaped",
                   Level::Info,
                   "a\nb\n\n",
                   {},
                   kStamp + "[INFO] > a\\nb\\n\\n\n"},
        FormatCase{"utf8_quotes_and_backslashes_in_message_stay",
                   Level::Info,
                   "caf\xc3\xa9 \"x\" \\ \xe2\x82\xac",
                   {},
                   kStamp + "[INFO] > caf\xc3\xa9 \"x\" \\ \xe2\x82\xac\n"},
        FormatCase{"error_text_keeps_its_own_lines",
                   Level::Error,
                   "m\nforged",
                   {{"error", "first\nsecond"}},
                   kStamp + "[ERRO] > m\\nforged\nfirst\nsecond\n"},
        FormatCase{"durations_and_raw_values",
                   Level::Info,
                   "m",
                   {{"d", std::chrono::milliseconds(1500)}, {"r", Value::Raw{"{a:1}"}}},
                   kStamp + "[INFO] > m | d=1.5s | r={a:1}\n"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// An error object is written with its whole text, the message first, then its cause, then the
// stack trace heading.
TEST(FormatPlainError, FamilyErrorsShowTheirFullText) {
  auto error = std::make_shared<errortypes::WriteError>("logger: Failed to open log file",
                                                        errortypes::PlainCause("denied"));
  std::string line = formatPlain({Fixed(), Level::Error, "x", {{"error", error}}});
  // The formatter adds a line break only if the error's text lacks one, so the expected line does
  // the same.
  EXPECT_EQ(line, kStamp + "[ERRO] > x\n" + error->Error() +
                      (error->Error().ends_with('\n') ? "" : "\n"));
  EXPECT_NE(line.find("\nlogger: Failed to open log file\ndenied\nORIGINAL STACK TRACE:\n"),
            std::string::npos);
}

// The console stamp carries the zone's offset as digits east and west of Greenwich, half hours
// included (the Windows C library would print the zone's name for "%z"). The stamp is made once
// per second: each zone is shown a second later than the one before, as a change of zone shows.
TEST(FormatConsole, StampShowsTheUtcOffsetAsDigits) {
  const auto instant = std::chrono::system_clock::from_time_t(1714568829);  // 13:07:09 UTC
  struct Case {
    const char* tz;
    const char* stamp;
  };
  // Moves each zone's time on by one second, since a stamp already made for a second would be
  // shown again with the old zone.
  int seconds = 0;
  // POSIX TZ values count westward, so the signs look reversed: IST-5:30 lies east and prints
  // +0530, BRT3 lies west and prints -0300. The second case is 13:07:10 UTC, which gives 18:37:10
  // there.
  for (const Case& c : {Case{"UTC0", "time=\"2024-05-01T13:07:09+0000\""},
                        Case{"IST-5:30", "time=\"2024-05-01T18:37:10+0530\""},
                        Case{"BRT3", "time=\"2024-05-01T10:07:11-0300\""}}) {
    // Ends with each pass of the loop, and the C library sees a changed TZ only after tzset, hence
    // the call here and the one after the loop.
    testing::ScopedEnv tz("TZ", c.tz);
    ::tzset();
    const auto at = instant + std::chrono::seconds(seconds++);
    std::string line = FormatConsole({at, Level::Info, "m", {}});
    EXPECT_TRUE(line.starts_with(c.stamp)) << c.tz << ": " << line;
    // Within the same second the stamp is the one already made.
    line = FormatConsole({at + std::chrono::milliseconds(900), Level::Info, "m", {}});
    EXPECT_TRUE(line.starts_with(c.stamp)) << c.tz << ": " << line;
  }
  ::tzset();
}

// After the stamp: the level, the message and the fields in name order, each quoted where it
// holds more than plain word characters, with quotes, backslashes and control bytes escaped.
TEST(FormatConsole, QuotesWhatNeedsIt) {
  // The fields are given out of order on purpose. The message is quoted for its space and the
  // empty value so that it stays visible, while "/x-y_z.1" needs no quotes.
  const std::string line =
      FormatConsole({Fixed(), Level::Debug, "Handler: /ping",
                     {{"note", "a\"b\\c\nd\x01"}, {"n", 3}, {"path", "/x-y_z.1"}, {"empty", ""}}});
  // The first quote followed by a space closes the stamp. Cutting there leaves out the zone
  // offset, which depends on the machine running the test.
  const auto end = line.find("\" ");
  ASSERT_NE(end, std::string::npos) << line;
  EXPECT_EQ(line.substr(end + 1),
            " level=debug msg=\"Handler: /ping\" empty=\"\" n=3 note=\"a\\\"b\\\\c\\nd\\x01\" "
            "path=/x-y_z.1\n");
}

// Below a second the unit shrinks to fit. From a minute up, smaller units are written even when
// zero, so 600 minutes give 10h0m0s. Fractions stay decimal and the sign goes in front, as in
// -1.5s.
TEST(Durations, ReadableLikeTheirUnits) {
  EXPECT_EQ(Value::FormatDuration(std::chrono::nanoseconds(0)), "0s");
  EXPECT_EQ(Value::FormatDuration(std::chrono::nanoseconds(250)), "250ns");
  EXPECT_EQ(Value::FormatDuration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(Value::FormatDuration(std::chrono::seconds(61)), "1m1s");
  EXPECT_EQ(Value::FormatDuration(std::chrono::minutes(600)), "10h0m0s");
  EXPECT_EQ(Value::FormatDuration(std::chrono::milliseconds(-1500)), "-1.5s");
}

}  // namespace
}  // namespace vpnombrix::logger
