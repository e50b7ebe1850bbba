#pragma once
// The line rewrites of an OpenVPN configuration text before a run. They work on lines: a line
// is changed in place or emptied, never removed or added, so the result has as many lines as
// the text.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::profile {

struct ConfigErrorTag;
// A configuration text that OpenVPN would read otherwise than the rewrite does.
using ConfigError = errortypes::ErrorKind<ConfigErrorTag>;

// The longest line, with its line feed, that OpenVPN reads whole. Its reader takes the text in
// pieces of 256 bytes and refuses a piece that fills them; inside inline blocks it takes pieces
// of 255 bytes, so a longer line is split there and its rest read as a line of its own.
inline constexpr std::size_t kMaxLineBytes = 255;

// Why OpenVPN would read text in other lines than Lines splits it into: a NUL byte (its reader
// measures each piece up to the first NUL and goes on after the piece, so the rest of the line
// is read as an option of its own), or a line of more than kMaxLineBytes with its line feed.
// Succeeds when every line is read whole; the failure's message names the first such line
// (counted from 1).
errortypes::Result<> CheckLinesReadable(std::string_view text);

// A text split at every line feed (a carriage return before it stays in the line); "" is one
// line. Each line is a view of the text until the rewrite replaces it, so that a large text
// costs no copy per line; the text must outlive the lines.
class Lines {
 public:
  // Throws std::length_error for a text of 4 GiB or more.
  explicit Lines(std::string_view text);

  std::size_t size() const { return starts_.size() - 1; }
  std::string_view operator[](std::size_t i) const;
  // Replaces line i; the line it replaced stays readable through views taken before.
  void Replace(std::size_t i, std::string line);
  // The lines joined with line feeds.
  std::string Join() const;

 private:
  std::string_view text_;
  // Where each line begins in the text, then one past the end of the text: four bytes a line,
  // as a text of one-byte lines has as many lines as half its size.
  std::vector<std::uint32_t> starts_;
  // The replaced lines, kept at stable addresses.
  std::unordered_map<std::size_t, std::string_view> replaced_;
  // Which lines are in replaced_ (sized at the first replacement), so that reading a line
  // that was never replaced costs no look-up.
  std::vector<bool> isReplaced_;
  std::deque<std::string> store_;
};

// The settings the rewrite follows.
struct RewriteSettings {
  // Keep (enable) "block-outside-dns" lines; otherwise comment them out.
  bool customDNS = false;
  // Keep (enable) "mssfix 0" lines; otherwise comment them out.
  bool hideVPNUsage = false;
  // The chosen server's address without port; when a "remote " line names it, every other
  // remote line and "remote-random" are commented out. A line names it when the word after
  // "remote " is the address itself, not merely a text that contains it.
  std::string ip;
};

// The rewrite of the client's settings: "block-outside-dns", "mssfix 0", "max-routes 1000",
// "comp-lzo no", and the remote lines for the chosen server.
void rewriteLines(Lines& lines, const RewriteSettings& settings);

// One line as OpenVPN's configuration reader splits it into words: blanks separate words, a
// word may be quoted with "..." or '...', a backslash escapes a backslash, a double quote or
// white space, and "#" or ";" where a word would begin ends the line. A line that OpenVPN
// refuses (an unclosed quote, a backslash before another character) is not valid; its words
// are those read up to the fault.
struct OptionLine {
  std::vector<std::string> words;
  bool valid = true;
};
OptionLine parseOptionLine(std::string_view line);

// The name of the unsafe directive that the words of a line give OpenVPN (lower case, without
// a leading "--"), or empty when the line is safe. inlineBlock: the words are the opening tag
// of an inline block ("<name>"), whose content is data rather than a file name.
std::string unsafeDirective(const std::vector<std::string>& words, bool inlineBlock = false);

// Puts "#" before every line that would make OpenVPN load code, run a program, open a control
// channel, include another file, or write or send a file named in the text. Lines inside inline
// data blocks (<ca>...</ca> and the like) are left alone; the lines of a <connection> block
// are options and are checked. Returns the directive of each neutralised line, in order.
// Linear in the size of the text.
std::vector<std::string> neutraliseUnsafe(Lines& lines);

}  // namespace vpnombrix::profile
