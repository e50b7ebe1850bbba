#pragma once
// The service log as text: its last lines, the last entry of a kind, and the removal of secrets
// before a log excerpt leaves the machine in a problem report. Pure functions over text.
//
// A log entry begins with a line "[date time][TAG] > message | name=value ..." (no tag at debug
// level); an error's text follows on lines of its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vpnombrix::ctl {

// The last count lines of text, without their line ends (a carriage return before the line
// feed included). A final line without a line feed counts as a line.
std::vector<std::string> LastLines(std::string_view text, std::size_t count);

struct LoggedEntry {
  // "date time" as the entry's first line gives it.
  std::string time;
  // The entry's first line from its message on.
  std::string message;
};

// The entry's time and message when line begins a log entry.
std::optional<LoggedEntry> ParseEntryLine(std::string_view line);

// The last entry of text whose message begins with one of the prefixes.
std::optional<LoggedEntry> LastEntry(std::string_view text,
                                     const std::vector<std::string_view>& prefixes);

// What stands in for a removed secret.
inline constexpr std::string_view kRemoved = "<removed>";

// text with every occurrence of each secret replaced by kRemoved, and the value of every URL
// query parameter ("?name=value&name=value", as the provider's API requests carry their
// encrypted values and the event stream its key) as well. Secrets shorter than four
// characters are left alone: they would blot out ordinary text and hide nothing.
std::string Redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace vpnombrix::ctl
