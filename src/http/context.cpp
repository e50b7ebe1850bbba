/*
 * Splits and decodes a request's target, and gathers what its handler answers. The constructor
 * takes path and query out of the target; the path is decoded once there, the query anew at each
 * lookup. Buffered answers end in Data, where a later one replaces an earlier one and nothing
 * reaches the client until the connection collects it after the handler. Stream instead hands
 * pieces to the sink while the handler runs, and falls back to a buffered answer as long as no
 * byte has gone out.
 */
#include "http/context.hpp"

namespace vpnombrix::http {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". One malformed escape fails the whole
// text.
std::optional<std::string> unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexDigit(text[i + 1]);
      int lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> UnescapeQuery(std::string_view text) {
  return unescape(text, true);
}
std::optional<std::string> UnescapePath(std::string_view text) {
  return unescape(text, false);
}

// Finds the first pair whose name decodes to key and whose value decodes too: for "a", "a=%zz&a=1"
// gives "1". Pairs are split before decoding, so "%26" or "%3D" inside a value stays data. A name
// without "=" gives an empty string, an absent one nullopt.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = UnescapeQuery(pair.substr(0, eq));
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return std::string{};
    auto value = UnescapeQuery(pair.substr(eq + 1));
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

std::optional<Target> ParseTarget(std::string_view target) {
  target = target.substr(0, target.find('#'));
  if (!target.starts_with('/')) {
    // The absolute form: a scheme of letters, digits, "+", "-" and ".", then "://" and the
    // authority, which ends at the first "/", "?" or end.
    auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (char c : target.substr(0, colon)) {
      bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!schemeChar) return std::nullopt;
    }
    std::string_view rest = target.substr(colon + 3);
    auto end = rest.find_first_of("/?");
    if (end == 0) return std::nullopt;  // No authority.
    if (end == std::string_view::npos) return Target{"/", {}};
    if (rest[end] == '?') return Target{"/", rest.substr(end + 1)};
    target = rest.substr(end);
  }
  auto question = target.find('?');
  if (question == std::string_view::npos) return Target{target, {}};
  return Target{target.substr(0, question), target.substr(question + 1)};
}

Context::Context(Request request) : request_(std::move(request)) {
  method_ = std::string(request_.method_string());
  // The server refuses targets of no known form before any handler runs; here they match no
  // route.
  Target target = ParseTarget(request_.target()).value_or(Target{});
  // Kept escaped: decoding it whole would turn a "%26" within a value into a separator.
  query_ = std::string(target.query);
  // A path with a malformed escape matches no route; keep it as it came.
  path_ = UnescapePath(target.path).value_or(std::string(target.path));
}

// An absent key and an empty value look the same here; HasQuery tells them apart.
std::string Context::Query(std::string_view key) const {
  return QueryValue(query_, key).value_or(std::string{});
}

bool Context::HasQuery(std::string_view key) const {
  return QueryValue(query_, key).has_value();
}

std::string Context::Header(std::string_view name) const {
  auto it = request_.find(name);
  return it == request_.end() ? std::string{} : std::string(it->value());
}

// Texts from outside (archive members, files, provider answers) need not be UTF-8: an invalid
// sequence is written as U+FFFD rather than failing the whole answer.
void Context::JSON(int status, const nlohmann::json& value) {
  Data(status, kJsonType, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Context::JSON(int status, const nlohmann::ordered_json& value) {
  Data(status, kJsonType,
       value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Context::String(int status, std::string text) {
  Data(status, kTextType, std::move(text));
}

void Context::Data(int status, std::string contentType, std::string bytes) {
  status_ = status;
  contentType_ = std::move(contentType);
  body_ = std::move(bytes);
  written_ = true;
}

// Calls next until it returns false or fails; a chunk filled by the call that returns false is
// dropped. Without a sink the whole body is collected in memory.
void Context::Stream(int status, std::string contentType, std::optional<std::uint64_t> length,
                     const Producer& next) {
  std::string collected;  // Without a sink.
  std::string chunk;
  std::uint64_t produced = 0;
  errortypes::ErrorPtr failure;
  bool refused = false;
  for (;;) {
    chunk.clear();
    auto more = next(chunk);
    if (!more) {
      failure = std::move(more.error());
      break;
    }
    if (!*more) break;
    // The subtraction cannot wrap, as produced never passes the length. With 10 announced and 8
    // produced, a chunk of 3 exceeds the 2 left and none of it is sent.
    if (length && chunk.size() > *length - produced) {
      // Sending it would make the client read past the length the head announced.
      failure = errortypes::PlainCause("handlers: Stream body longer than its length of " +
                                       std::to_string(*length) + " bytes");
      break;
    }
    // An empty chunk must not begin the answer: until the head is out, a failure can still become
    // a 500.
    if (chunk.empty()) continue;
    produced += chunk.size();
    if (!sink_) {
      collected += chunk;
      continue;
    }
    bool sent = false;
    if (!streamed_) {
      // Set before Begin, so that even a refused Begin counts as streamed and the connection does
      // not write a second answer.
      streamed_ = true;
      written_ = true;
      status_ = status;
      contentType_ = contentType;
      body_.clear();
      sent = sink_->Begin(status, contentType_, length, std::move(chunk));
    } else {
      sent = sink_->Write(std::move(chunk));
    }
    if (!sent) {
      // The client is gone: nobody is left to answer, and nothing of it is a handler error.
      refused = true;
      break;
    }
  }
  if (!failure && !refused && length && produced != *length) {
    failure =
        errortypes::PlainCause("handlers: Stream body of " + std::to_string(produced) +
                               " bytes is shorter than its length of " + std::to_string(*length));
  }
  if (streamed_) {
    // The status is already sent, so a failure can only be recorded and the stream marked
    // incomplete for the connection to end it.
    streamComplete_ = !failure && !refused;
    Error(std::move(failure));
    return;
  }
  // Reached without a sink, or when the sink was given nothing; a partly collected body is
  // discarded on failure.
  if (failure) return AbortWithError(500, std::move(failure));
  Data(status, std::move(contentType), std::move(collected));
}

void Context::Status(int status) {
  status_ = status;
  written_ = true;
}

void Context::Error(errortypes::ErrorPtr error) {
  if (error) errors_.push_back(std::move(error));
}

// Does not leave the handler: the caller must return itself. Errors recorded earlier are kept.
void Context::AbortWithError(int status, errortypes::ErrorPtr error) {
  ResetAnswer(status);
  Error(std::move(error));
}

// Only stored here. The connection calls fn with the socket after the handler ends, and then
// writes no buffered answer.
void Context::Upgrade(UpgradeFn fn) {
  upgrade_ = std::move(fn);
}

void Context::ResetAnswer(int status) {
  status_ = status;
  contentType_.reset();
  body_.clear();
  written_ = true;
}

}  // namespace vpnombrix::http
