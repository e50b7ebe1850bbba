/*
 * Turns a log file into a list of entries and builds the entries to compare it with. LogEntries
 * walks the text line by line, and the date stamp decides whether a line opens an entry or
 * continues the last one. ToolEntry and ToolErrorEntry produce texts without a stamp, so both
 * sides compare directly.
 */
#include "log_entries.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <regex>

#include "support/test_support.hpp"

namespace vpnombrix::installer::test {

std::vector<std::string> LogEntries(const std::filesystem::path& file) {
  static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // Ten characters of date, a blank, eight of time and a blank. It must equal the length kStamp
  // matches, since regex_match has to cover the whole range.
  constexpr std::size_t kStampSize = 20;
  std::string text = vpnombrix::testing::ReadFile(file);
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      entries.push_back("<missing line feed>");
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    bool stamped = line.size() >= kStampSize &&
                   std::regex_match(line.begin(), line.begin() + kStampSize, kStamp);
    if (stamped) {
      entries.push_back(line.substr(kStampSize));
    } else if (entries.empty()) {
      entries.push_back("<no date> " + line);
    } else {
      // Puts back the line feed that the split removed, so an entry logged as "done\n" reads back
      // with its own line feed.
      entries.back() += "\n" + line;
    }
    start = end + 1;
  }
  return entries;
}

std::string ToolEntry(std::string_view prefix, const std::string& path,
                      const std::vector<std::string>& argv, const std::string& output) {
  return fmt::format("{} command output {} [{}] \n {}", prefix, path, fmt::join(argv, " "), output);
}

std::string ToolErrorEntry(std::string_view prefix, const std::string& error) {
  return fmt::format("{} command error {}", prefix, error);
}

}  // namespace vpnombrix::installer::test
