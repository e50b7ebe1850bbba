#pragma once
// Escapes for text that other people control (field values, message texts): in the log file a
// control character is written as a backslash escape, so no text can start a line of its own.

#include <string>
#include <string_view>

namespace vpnombrix::logger {

// Appends text with each control character (below 0x20, and 0x7f) escaped: \n \r \t \a \b \f \v
// by name, the others as \x and two hexadecimal digits. Other bytes (UTF-8 included) stay.
void AppendEscapedControls(std::string& out, std::string_view text);

// text in double quotes, with the double quote and the backslash escaped too.
std::string Quote(std::string_view text);
// The same, appended to out.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace vpnombrix::logger
