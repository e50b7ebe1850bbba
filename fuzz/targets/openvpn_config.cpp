// The configuration rewrite of an OpenVPN run, as Profile::prepareConfig applies it: the
// client's settings (rewriteLines), then every unsafe directive commented out
// (neutraliseUnsafe), on a text that the run accepts (CheckLinesReadable).
//
// Input: one byte of settings (bit 0 custom DNS, bit 1 hiding VPN use), the chosen server up to
// the first line feed, then the configuration text.
//
// Properties:
// - the rewrite keeps the line count;
// - read the way OpenVPN reads a configuration file (the model below, written from OpenVPN's
//   reader and independent of the rewrite's own scan: pieces of a line, quoting and escapes,
//   inline blocks and where they close, <connection> blocks, the byte order mark), no option
//   of the rewritten text is an unsafe directive (profile::unsafeDirective: code, programs,
//   the control channel, other files, files written or sent);
// - the chosen server's address (and, for the custom DNS server, any text of the client) passes
//   profile::IsIPAddress exactly when the system's address parser (inet_pton) reads it as one
//   IPv4 or IPv6 address; profile::FindIP names a remote line's address and port of the text.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>

#include "common.hpp"
#include "profile/config.hpp"
#include "profile/profile.hpp"

namespace vpnombrix::fuzz {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The words of one line as OpenVPN's parse_line reads them (up to 16), or nothing when OpenVPN
// refuses the line (a backslash before anything but a backslash, a quote or white space; an
// unclosed quote), which then sets no option.
std::optional<std::vector<std::string>> openvpnWords(std::string_view line) {
  enum { Initial, Unquoted, Quoted, SingleQuoted } state = Initial;
  constexpr std::size_t kMostWords = 16;
  std::vector<std::string> words;
  std::string word;
  bool backslash = false;
  for (std::size_t i = 0;; ++i) {
    const char in = i < line.size() ? line[i] : '\0';
    const bool space = in == '\0' || isSpace(in);
    char out = 0;
    if (!backslash && in == '\\' && state != SingleQuoted) {
      backslash = true;
    } else {
      bool done = false;
      if (state == Initial) {
        if (!space) {
          if (in == ';' || in == '#') break;
          if (!backslash && in == '"') {
            state = Quoted;
          } else if (!backslash && in == '\'') {
            state = SingleQuoted;
          } else {
            out = in;
            state = Unquoted;
          }
        }
      } else if (state == Unquoted) {
        if (!backslash && space) {
          done = true;
        } else {
          out = in;
        }
      } else if (state == Quoted) {
        if (!backslash && in == '"') {
          done = true;
        } else {
          out = in;
        }
      } else if (in == '\'') {
        done = true;
      } else {
        out = in;
      }
      if (done) {
        words.push_back(std::move(word));
        word.clear();
        state = Initial;
      }
      if (backslash && out != 0 && !(out == '\\' || out == '"' || isSpace(out))) {
        return std::nullopt;
      }
      backslash = false;
    }
    if (out != 0) word.push_back(out);
    if (words.size() >= kMostWords) break;
    if (in == '\0') break;
  }
  if (state == Quoted || state == SingleQuoted) return std::nullopt;
  return words;
}

// Reads a text in pieces: up to the next line feed (included), at most `most` bytes.
class Pieces {
 public:
  explicit Pieces(std::string_view text) : text_(text) {}
  std::optional<std::string_view> Next(std::size_t most) {
    if (at_ >= text_.size()) return std::nullopt;
    auto feed = text_.find('\n', at_);
    std::size_t end = feed == std::string_view::npos ? text_.size() : feed + 1;
    if (end - at_ > most) end = at_ + most;
    auto piece = text_.substr(at_, end - at_);
    at_ = end;
    return piece;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// OpenVPN's reader: a piece of a file holds 256 bytes at most and a full one is refused; a
// piece inside an inline block holds 255; the content of a <connection> block is read again
// as options.
constexpr std::size_t kFilePiece = 256;
constexpr std::size_t kBlockPiece = 255;

enum class Outcome { Read, Refused };

struct Model {
  std::string violation;

  Outcome Options(std::string_view text, bool file) {
    Pieces pieces(text);
    bool first = true;
    while (auto piece = pieces.Next(file ? kFilePiece : kBlockPiece)) {
      std::string_view line = *piece;
      if (file && line.size() == kFilePiece) return Outcome::Refused;
      if (file && first && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
      first = false;
      auto words = openvpnWords(line);
      if (!words || words->empty()) continue;
      std::string_view name = (*words)[0];
      if (name.starts_with("--")) name.remove_prefix(2);
      if (words->size() == 1 && name.size() >= 2 && name.front() == '<' && name.back() == '>') {
        const std::string tag(name.substr(1, name.size() - 2));
        if (auto unsafe = profile::unsafeDirective({tag}, true); !unsafe.empty()) {
          violation = "block <" + tag + "> reaches OpenVPN as " + unsafe;
          return Outcome::Read;
        }
        const std::string close = "</" + tag + ">";
        std::string content;
        bool closed = false;
        while (auto inner = pieces.Next(kBlockPiece)) {
          std::string_view start = *inner;
          while (!start.empty() && isSpace(start.front())) start.remove_prefix(1);
          if (start.starts_with(close)) {
            closed = true;
            break;
          }
          content += *inner;
        }
        // A block that never closes: OpenVPN refuses the configuration.
        if (!closed) return Outcome::Refused;
        if (tag == "connection" && Options(content, false) == Outcome::Refused) {
          return Outcome::Refused;
        }
        if (!violation.empty()) return Outcome::Read;
        continue;
      }
      if (auto unsafe = profile::unsafeDirective(*words); !unsafe.empty()) {
        violation = "line \"" + Shown(line) + "\" reaches OpenVPN as " + unsafe;
        return Outcome::Read;
      }
    }
    return Outcome::Read;
  }
};

bool systemReadsAddress(const std::string& text) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

std::size_t lineFeeds(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  fuzz::Input input(data, size);
  const std::uint8_t flags = input.Byte();
  std::string ip(input.Part('\n'));
  const std::string text(input.Rest());
  // The client's address texts: a custom DNS server must be exactly an address.
  if (ip.find('\0') == std::string::npos) {
    FUZZ_CHECK(profile::IsIPAddress(ip) == fuzz::systemReadsAddress(ip),
               "IsIPAddress and inet_pton disagree on \"" + fuzz::Shown(ip) + "\"");
  }
  if (const std::string found = profile::FindIP(text); !found.empty()) {
    const auto colon = found.rfind(':');
    FUZZ_CHECK(colon != std::string::npos && colon > 0 && colon + 1 < found.size() &&
                   text.find("remote " + found.substr(0, colon) + " " + found.substr(colon + 1)) !=
                       std::string::npos,
               "FindIP found \"" + fuzz::Shown(found) + "\" in \"" + fuzz::Shown(text) + "\"");
  }
  // The run takes the server's address without its port.
  if (auto colon = ip.find(':'); colon != std::string::npos) ip.resize(colon);

  // A text that OpenVPN would split otherwise is refused before any rewrite.
  if (!profile::CheckLinesReadable(text)) return 0;

  profile::Lines lines(text);
  const std::size_t count = lines.size();
  profile::rewriteLines(lines, {.customDNS = (flags & 1) != 0,
                                .hideVPNUsage = (flags & 2) != 0,
                                .ip = ip});
  (void)profile::neutraliseUnsafe(lines);
  const std::string rewritten = lines.Join();

  FUZZ_CHECK(lines.size() == count && fuzz::lineFeeds(rewritten) == fuzz::lineFeeds(text),
             "the rewrite changed the line count: \"" + fuzz::Shown(text) + "\" became \"" +
                 fuzz::Shown(rewritten) + "\"");
  FUZZ_CHECK(rewritten.find('\0') == std::string::npos, "the rewrite wrote a NUL byte");

  fuzz::Model model;
  (void)model.Options(rewritten, true);
  FUZZ_CHECK(model.violation.empty(), model.violation + "\nin the rewritten text \"" +
                                          fuzz::Shown(rewritten) + "\"\nfrom \"" +
                                          fuzz::Shown(text) + "\"");
  return 0;
}
