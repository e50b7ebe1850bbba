#include "profile/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <stdexcept>

#include "utils/text.hpp"

namespace vpnombrix::profile {
namespace {

bool contains(std::string_view line, std::string_view part) {
  return line.find(part) != std::string_view::npos;
}

// The text without "#" at either end.
std::string_view trimHashes(std::string_view text) {
  auto first = text.find_first_not_of('#');
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of('#');
  return text.substr(first, last - first + 1);
}

// White space as OpenVPN's reader sees it (isspace in the C locale).
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// OpenVPN accepts every option with a leading "--", in the file as on the command line.
std::string_view withoutDashes(std::string_view word) {
  if (word.starts_with("--")) word.remove_prefix(2);
  return word;
}

// Directives that make OpenVPN load code (plugin, engine, providers), run programs (the
// script hooks, iproute, win-sys which relocates the system tools it runs), open a control
// channel (management and every management- option), read options from elsewhere (config,
// cd, chroot) or write files named in the text (logs, status, pid, replay state, exported
// certificates, generated keys, the address pool).
constexpr std::array<std::string_view, 31> kAlwaysUnsafe = {
    "plugin",
    "script-security",
    "up",
    "down",
    "route-up",
    "route-pre-down",
    "ipchange",
    "client-connect",
    "client-disconnect",
    "learn-address",
    "auth-user-pass-verify",
    "tls-verify",
    "tls-crypt-v2-verify",
    "tls-export-cert",
    "win-sys",
    "engine",
    "providers",
    "pkcs11-providers",
    "iproute",
    "config",
    "cd",
    "chroot",
    "tmp-dir",
    "log",
    "log-append",
    "status",
    "writepid",
    "replay-persist",
    "dns-updown",
    "genkey",
    "ifconfig-pool-persist",
};

// The name of an option that is unsafe wherever it stands (lower case, without a leading "--"),
// or empty.
std::string alwaysUnsafe(std::string_view word) {
  std::string name = lower(withoutDashes(word));
  if (std::find(kAlwaysUnsafe.begin(), kAlwaysUnsafe.end(), name) != kAlwaysUnsafe.end() ||
      name.starts_with("management")) {
    return name;
  }
  return {};
}

// The tag of the inline block that a line opens ("ca" for "<ca>"): a line of exactly one word
// (after a leading "--") that begins with "<" and ends with ">".
std::optional<std::string_view> openedBlock(const OptionLine& parsed) {
  if (!parsed.valid || parsed.words.size() != 1) return std::nullopt;
  std::string_view word = withoutDashes(parsed.words[0]);
  if (word.size() < 2 || word.front() != '<' || word.back() != '>') return std::nullopt;
  return word.substr(1, word.size() - 2);
}

// Whether line ends a block closed by closeTag: OpenVPN skips leading white space and then
// compares only the tag's length, so "  </ca>" and "</ca>anything" both close "<ca>".
bool closes(std::string_view line, std::string_view closeTag) {
  std::size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  return line.substr(i).starts_with(closeTag);
}

// The address of a remote line: the word after its first "remote " (blanks skipped), without
// quotes around it; empty without "remote ". It is compared whole, so that 203.0.113.4 never
// stands for 203.0.113.40, nor for a remote line that names it only in a comment.
std::string_view remoteAddress(std::string_view line) {
  constexpr std::string_view kRemote = "remote ";
  auto at = line.find(kRemote);
  if (at == std::string_view::npos) return {};
  std::size_t begin = at + kRemote.size();
  while (begin < line.size() && isSpace(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !isSpace(line[end])) ++end;
  std::string_view word = line.substr(begin, end - begin);
  if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') &&
      word.back() == word.front()) {
    word = word.substr(1, word.size() - 2);
  }
  return word;
}

constexpr std::string_view kConnectionClose = "</connection>";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

errortypes::Result<> CheckLinesReadable(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t number = 1; start < text.size(); ++number) {
    auto feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(start, end - start);
    if (line.find('\0') != std::string_view::npos) {
      return errortypes::Fail(
          errortypes::PlainCause(fmt::format("line {} contains a NUL byte", number)));
    }
    if (line.size() > kMaxLineBytes) {
      return errortypes::Fail(errortypes::PlainCause(fmt::format(
          "line {} is {} bytes long, more than the {} bytes that OpenVPN reads as one line", number,
          line.size(), kMaxLineBytes)));
    }
    start = end;
  }
  return {};
}

Lines::Lines(std::string_view text) : text_(text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("configuration text of 4 GiB or more");
  }
  starts_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 2);
  starts_.push_back(0);
  for (auto feed = text.find('\n'); feed != std::string_view::npos;
       feed = text.find('\n', feed + 1)) {
    starts_.push_back(static_cast<std::uint32_t>(feed + 1));
  }
  starts_.push_back(static_cast<std::uint32_t>(text.size() + 1));
}

std::string_view Lines::operator[](std::size_t i) const {
  if (!isReplaced_.empty() && isReplaced_[i]) return replaced_.at(i);
  return text_.substr(starts_[i], starts_[i + 1] - 1 - starts_[i]);
}

void Lines::Replace(std::size_t i, std::string line) {
  if (isReplaced_.empty()) isReplaced_.resize(size());
  isReplaced_[i] = true;
  replaced_[i] = store_.emplace_back(std::move(line));
}

std::string Lines::Join() const {
  std::string out;
  out.reserve(text_.size() + 64 * replaced_.size());
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += (*this)[i];
  }
  return out;
}

void rewriteLines(Lines& lines, const RewriteSettings& settings) {
  const std::string& ip = settings.ip;
  bool serverFound = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each rule works from the line as it stood; the last one that applies decides.
    const std::string_view line = lines[i];
    if (!ip.empty() && remoteAddress(line) == ip) serverFound = true;
    if (contains(line, "block-outside-dns")) {
      auto trimmed = utils::TrimSpace(line);
      lines.Replace(
          i, settings.customDNS ? std::string(trimHashes(trimmed)) : "#" + std::string(trimmed));
    }
    if (contains(line, "mssfix 0")) {
      auto bare = trimHashes(utils::TrimSpace(line));
      lines.Replace(i, settings.hideVPNUsage ? std::string(bare) : "#" + std::string(bare));
    }
    if (contains(line, "max-routes 1000") || contains(line, "comp-lzo no")) lines.Replace(i, {});
  }
  if (!serverFound) return;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool otherServer = contains(line, "remote ") && remoteAddress(line) != ip;
    if (otherServer || contains(line, "remote-random")) {
      lines.Replace(i, "#" + std::string(utils::TrimSpace(line)));
    }
  }
}

namespace {

// parseOptionLine into out, whose storage is reused from line to line.
void parseInto(std::string_view line, OptionLine& out) {
  enum class State { Initial, Unquoted, Quoted, SingleQuoted };
  out.words.clear();
  out.valid = true;
  // Blank and comment lines, most of a text, have no words.
  std::size_t first = 0;
  while (first < line.size() && isSpace(line[first])) ++first;
  if (first == line.size() || line[first] == '#' || line[first] == ';' || line[first] == '\0') {
    return;
  }
  State state = State::Initial;
  bool backslash = false;
  std::string word;
  auto fault = [&] {
    out.valid = false;
    if (!word.empty()) out.words.push_back(word);
  };
  for (std::size_t i = 0;; ++i) {
    // The reader sees a C string: a NUL byte ends the line like its end does.
    const char in = i < line.size() ? line[i] : '\0';
    const bool end = in == '\0';
    const bool space = end || isSpace(in);
    char got = 0;
    if (!backslash && in == '\\' && state != State::SingleQuoted) {
      backslash = true;
    } else {
      bool done = false;
      switch (state) {
        case State::Initial:
          if (!space) {
            if (in == '#' || in == ';') return;  // the rest is a comment
            if (!backslash && in == '"') {
              state = State::Quoted;
            } else if (!backslash && in == '\'') {
              state = State::SingleQuoted;
            } else {
              got = in;
              state = State::Unquoted;
            }
          }
          break;
        case State::Unquoted:
          if (!backslash && space) {
            done = true;
          } else {
            got = in;
          }
          break;
        case State::Quoted:
          if (!backslash && in == '"') {
            done = true;
          } else {
            got = in;
          }
          break;
        case State::SingleQuoted:
          if (in == '\'') {
            done = true;
          } else {
            got = in;
          }
          break;
      }
      if (done) {
        out.words.push_back(std::move(word));
        word.clear();
        state = State::Initial;
      }
      if (backslash && got != 0 && !(got == '\\' || got == '"' || isSpace(got))) {
        fault();
        return;
      }
      backslash = false;
    }
    if (got != 0) word.push_back(got);
    if (end) break;
  }
  if (state != State::Initial) fault();  // an unclosed quote
}

}  // namespace

OptionLine parseOptionLine(std::string_view line) {
  OptionLine out;
  parseInto(line, out);
  return out;
}

std::string unsafeDirective(const std::vector<std::string>& words, bool inlineBlock) {
  if (words.empty()) return {};
  const std::string name = lower(withoutDashes(words[0]));
  // "setenv opt X ..." is read as the option "X ...".
  if (name == "setenv" && words.size() >= 3 && lower(words[1]) == "opt") {
    return unsafeDirective(std::vector<std::string>(words.begin() + 2, words.end()), inlineBlock);
  }
  if (auto unsafe = alwaysUnsafe(name); !unsafe.empty()) return unsafe;
  if (inlineBlock) return {};
  // These send the credentials of a file named in the text to the server or a proxy. Without
  // an argument they take the service's own credentials file (or an inline block).
  if ((name == "auth-user-pass" || name == "http-proxy-user-pass") && words.size() >= 2) {
    return name;
  }
  // http-proxy SERVER PORT [AUTHFILE|auto|auto-nct] [METHOD]; socks-proxy SERVER PORT [AUTHFILE].
  if (name == "http-proxy" && words.size() >= 4 && words[3] != "auto" && words[3] != "auto-nct") {
    return name;
  }
  if (name == "socks-proxy" && words.size() >= 4) return name;
  return {};
}

std::vector<std::string> neutraliseUnsafe(Lines& lines) {
  // The scan follows OpenVPN's own reading of the text, so that no line is taken for data
  // that OpenVPN reads as an option: a block opens only on a line that OpenVPN takes for an
  // opening tag, and ends on the first line that OpenVPN takes for its closing tag.
  //
  // A block that never closes (within the text, or within its connection block) makes OpenVPN
  // refuse the whole configuration. Its lines are not trusted as data, and from there on to
  // the end of the text (or of the connection block) no further block is trusted either: every
  // line is checked as an option. That keeps the scan linear: no text is searched for a
  // closing tag twice.
  std::vector<std::string> removed;
  auto neutralise = [&](std::size_t i, std::string directive) {
    lines.Replace(i, "#" + std::string(lines[i]));
    removed.push_back(std::move(directive));
  };
  // The first line from `from` on (before `end`) that ends the block closed by closeTag.
  auto findClose = [&](std::size_t from, std::size_t end,
                       std::string_view closeTag) -> std::optional<std::size_t> {
    for (std::size_t j = from; j < end; ++j) {
      if (closes(lines[j], closeTag)) return j;
    }
    return std::nullopt;
  };

  // The open connection block ends at the line connectionEnd.
  bool inConnection = false;
  std::size_t connectionEnd = 0;
  // Whether blocks are still trusted at the top level and in the open connection block.
  bool topTrusted = true;
  bool connectionTrusted = true;
  OptionLine parsed;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (inConnection && i == connectionEnd) {
      inConnection = false;
      ++i;
      continue;
    }
    std::string_view text = lines[i];
    if (i == 0 && text.starts_with(kBom)) text.remove_prefix(kBom.size());
    parseInto(text, parsed);
    if (auto tag = openedBlock(parsed)) {
      // The tag is the option that receives the block: "<config>" is "config".
      if (auto directive = alwaysUnsafe(*tag); !directive.empty()) {
        neutralise(i, std::move(directive));
        ++i;
        continue;
      }
      bool& trusted = inConnection ? connectionTrusted : topTrusted;
      const std::size_t end = inConnection ? connectionEnd : lines.size();
      if (!trusted) {
        ++i;
        continue;
      }
      if (*tag == "connection" && !inConnection) {
        // The lines of a connection block are options of their own: checked like the others.
        if (auto close = findClose(i + 1, end, kConnectionClose)) {
          inConnection = true;
          connectionEnd = *close;
          connectionTrusted = true;
        } else {
          trusted = false;
        }
        ++i;
        continue;
      }
      if (auto close = findClose(i + 1, end, "</" + std::string(*tag) + ">")) {
        i = *close + 1;  // data, left alone
        continue;
      }
      trusted = false;
      ++i;
      continue;
    }
    if (auto directive = unsafeDirective(parsed.words); !directive.empty()) {
      neutralise(i, std::move(directive));
    }
    ++i;
  }
  return removed;
}

}  // namespace vpnombrix::profile
