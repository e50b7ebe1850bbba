#pragma once
// Reading the helper's log files back: entries with their date and time stripped, and the
// texts that a tool run leaves in them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vpnombrix::installer::test {

// The entries of a log file, each without its "YYYY/MM/DD hh:mm:ss " prefix and final line
// feed; an entry whose text holds line feeds spans several lines of the file. Text that does
// not start with a date, or a file that does not end with a line feed, shows up as an entry
// marked "<...>" so that comparisons fail.
std::vector<std::string> LogEntries(const std::filesystem::path& file);

// The entry of a tool run: prefix, "command output", resolved path, [argv], "\n", output.
std::string ToolEntry(std::string_view prefix, const std::string& path,
                      const std::vector<std::string>& argv, const std::string& output = {});
std::string ToolErrorEntry(std::string_view prefix, const std::string& error);

}  // namespace vpnombrix::installer::test
