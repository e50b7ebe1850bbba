#include "profile/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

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
constexpr std::array kAlwaysUnsafe = {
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

// The tag of the inline block that a line opens ("ca" for "<ca>"): a line of exactly one word
// (after a leading "--") that begins with "<" and ends with ">".
std::optional<std::string> openedBlock(const OptionLine& parsed) {
  if (!parsed.valid || parsed.words.size() != 1) return std::nullopt;
  std::string_view word = withoutDashes(parsed.words[0]);
  if (word.size() < 2 || word.front() != '<' || word.back() != '>') return std::nullopt;
  return std::string(word.substr(1, word.size() - 2));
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

std::string unreadableReason(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t number = 1; start < text.size(); ++number) {
    auto feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    const std::string_view line = text.substr(start, end - start);
    if (line.find('\0') != std::string_view::npos) {
      return fmt::format("line {} contains a NUL byte", number);
    }
    if (line.size() > kMaxLineBytes) {
      return fmt::format(
          "line {} is {} bytes long, more than the {} bytes that OpenVPN reads as one line", number,
          line.size(), kMaxLineBytes);
    }
    start = end;
  }
  return {};
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  std::size_t size = lines.size();
  for (const auto& line : lines) size += line.size();
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

void rewriteLines(std::vector<std::string>& lines, const RewriteSettings& settings) {
  const std::string& ip = settings.ip;
  bool serverFound = false;
  for (auto& current : lines) {
    if (!ip.empty() && remoteAddress(current) == ip) serverFound = true;
    const bool dns = contains(current, "block-outside-dns");
    const bool mss = contains(current, "mssfix 0");
    const bool emptied = contains(current, "max-routes 1000") || contains(current, "comp-lzo no");
    if (!dns && !mss && !emptied) continue;
    // Each rule works from the line as it stood; the last one that applies decides.
    const std::string line = current;
    if (dns) {
      auto trimmed = utils::TrimSpace(line);
      current = settings.customDNS ? std::string(trimHashes(trimmed)) : "#" + std::string(trimmed);
    }
    if (mss) {
      auto bare = trimHashes(utils::TrimSpace(line));
      current = settings.hideVPNUsage ? std::string(bare) : "#" + std::string(bare);
    }
    if (emptied) current.clear();
  }
  if (!serverFound) return;
  for (auto& current : lines) {
    const bool otherServer = contains(current, "remote ") && remoteAddress(current) != ip;
    if (!otherServer && !contains(current, "remote-random")) continue;
    current = "#" + std::string(utils::TrimSpace(current));
  }
}

OptionLine parseOptionLine(std::string_view line) {
  enum class State { Initial, Unquoted, Quoted, SingleQuoted };
  OptionLine out;
  State state = State::Initial;
  bool backslash = false;
  std::string word;
  auto fault = [&] {
    out.valid = false;
    if (!word.empty()) out.words.push_back(word);
    return out;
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
            if (in == '#' || in == ';') return out;  // the rest is a comment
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
      if (backslash && got != 0 && !(got == '\\' || got == '"' || isSpace(got))) return fault();
      backslash = false;
    }
    if (got != 0) word.push_back(got);
    if (end) break;
  }
  if (state != State::Initial) return fault();  // an unclosed quote
  return out;
}

std::string unsafeDirective(const std::vector<std::string>& words, bool inlineBlock) {
  if (words.empty()) return {};
  const std::string name = lower(withoutDashes(words[0]));
  // "setenv opt X ..." is read as the option "X ...".
  if (name == "setenv" && words.size() >= 3 && lower(words[1]) == "opt") {
    return unsafeDirective(std::vector<std::string>(words.begin() + 2, words.end()), inlineBlock);
  }
  if (std::find(kAlwaysUnsafe.begin(), kAlwaysUnsafe.end(), name) != kAlwaysUnsafe.end()) {
    return name;
  }
  if (name.starts_with("management")) return name;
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

std::vector<std::string> neutraliseUnsafe(std::vector<std::string>& lines) {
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
    lines[i].insert(0, 1, '#');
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
  std::size_t i = 0;
  while (i < lines.size()) {
    if (inConnection && i == connectionEnd) {
      inConnection = false;
      ++i;
      continue;
    }
    std::string_view text = lines[i];
    if (i == 0 && text.starts_with(kBom)) text.remove_prefix(kBom.size());
    const OptionLine parsed = parseOptionLine(text);
    if (auto tag = openedBlock(parsed)) {
      // The tag is the option that receives the block: "<config>" is "config".
      if (auto directive = unsafeDirective({*tag}, true); !directive.empty()) {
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
      if (auto close = findClose(i + 1, end, "</" + *tag + ">")) {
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
