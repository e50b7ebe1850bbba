#pragma once
// One request as the router and the handlers see it, and the answer they build.
//
// A Context belongs to the one task that serves its request; nothing in it is shared. The
// answer kinds set the status, the content type and the body; the server writes them after
// the handler returns. A handler that writes nothing leaves the "nothing" answer: 200 with an
// empty body and no content type. The stream kind is the exception: when the server gave the
// context a StreamSink, the head and each piece go to the client while the handler runs.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::http {

namespace beast_http = boost::beast::http;
using Request = beast_http::request<beast_http::string_body>;

// The HTTP vocabulary that the route groups and their tests speak (http::verb, http::status,
// http::field, ...), taken from Boost.Beast.
using beast_http::error;
using beast_http::field;
using beast_http::request;
using beast_http::response;
using beast_http::status;
using beast_http::string_body;
using beast_http::string_to_verb;
using beast_http::verb;

inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";
inline constexpr const char* kRawTextType = "text/plain";

// A connection taken over from the HTTP server (the event stream's WebSocket). The server keeps
// it registered like its own connections, so that shutting the server down closes it too.
class Upgraded {
 public:
  virtual ~Upgraded() = default;
  // Closes the connection soon. Called from any thread, at most once per shutdown; the
  // connection does the closing on its own executor.
  virtual void Close() = 0;
};

// Takes over the connection after the handler (the event stream's WebSocket upgrade): it gets
// the connection and the request, and the server writes no answer of its own. It runs on the
// connection's I/O thread and must not block. It returns what the server must close at shutdown, or
// null when it keeps nothing open.
using UpgradeFn =
    std::function<std::shared_ptr<Upgraded>(boost::beast::tcp_stream stream, Request request)>;

// A request target split into its path and query (both still percent-encoded).
struct Target {
  std::string_view path;
  std::string_view query;
};
// Splits the origin form ("/path?query") or the absolute form ("http://host:port/path?query",
// where the authority ends at the first "/", "?" or "#"); a fragment is dropped. Nothing for any
// other form ("*", "version", "x/y").
std::optional<Target> ParseTarget(std::string_view target);

// The first header of a known name, or the request's end. Beast's own look-up compares names as
// text, without regard to case, through its ordered set; a request has a handful of headers,
// each with its known name kept as a number, so a walk over them costs a fraction of that.
inline Request::const_iterator FindHeader(const Request& request, field name) {
  auto it = request.begin();
  while (it != request.end() && it->name() != name) ++it;
  return it;
}

// Where a streamed answer goes while its handler runs: the client's connection. Each call
// blocks the handler's task until the bytes are written; false means they could not be (the
// client went away, the write timed out, the server is closing) and nothing more will be.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // The head (status line and headers: the content type when given, the length when known,
  // else chunked transfer coding) with the first piece of the body.
  virtual bool Begin(int status, const std::optional<std::string>& contentType,
                     std::optional<std::uint64_t> length, std::string first) = 0;
  // A further piece of the body.
  virtual bool Write(std::string piece) = 0;
};

// A stream's producer: true with the next piece in chunk, false at the end, or an error.
using Producer = std::function<errortypes::Result<bool>(std::string& chunk)>;

class Context {
 public:
  explicit Context(Request request);

  const Request& Req() const { return request_; }
  const std::string& Method() const { return method_; }
  // The decoded path, without the query.
  const std::string& Path() const { return path_; }
  // The first value of a query key, decoded; the empty text when it is missing.
  std::string Query(std::string_view key) const;
  // Whether the query has the key at all.
  bool HasQuery(std::string_view key) const;
  // A request header's value; the empty text when it is missing.
  std::string Header(std::string_view name) const;
  const std::string& Body() const { return request_.body(); }
  // Sets the body once it has been read (the context is made as soon as the headers are in).
  void SetBody(std::string body) { request_.body() = std::move(body); }
  // Why the body could not be read in full, or null when it was read. Only a handler whose
  // route takes body failures ever runs with one; its body is then empty.
  const errortypes::ErrorPtr& BodyError() const { return bodyError_; }
  void SetBodyError(errortypes::ErrorPtr error) { bodyError_ = std::move(error); }

  // Answer kinds.
  // JSON of a dictionary: keys in ascending order.
  void JSON(int status, const nlohmann::json& value);
  // JSON of a record: members in their own order.
  void JSON(int status, const nlohmann::ordered_json& value);
  // Text, "text/plain; charset=utf-8".
  void String(int status, std::string text);
  // Bytes with a content type given by the handler ("text/plain" for raw text).
  void Data(int status, std::string contentType, std::string bytes);
  // Bytes from a producer, with the body's length when it is known beforehand. With a sink,
  // the head goes out with the first piece and every piece is written before next is called
  // again; a client that goes away ends the stream. A producer failure, or a body that does
  // not match its length, attaches the error: before the first piece the answer becomes 500
  // with an empty body, later the connection is closed with the body cut short. Without a
  // sink the pieces are collected into an ordinary answer under the same rules.
  void Stream(int status, std::string contentType, std::optional<std::uint64_t> length,
              const Producer& next);
  // Sets the status alone (no body). Used by Abort and by the failure handler.
  void Status(int status);

  // Attaches an error for the Errors middleware to log.
  void Error(errortypes::ErrorPtr error);
  // Answers status with an empty body and attaches error.
  void AbortWithError(int status, errortypes::ErrorPtr error);

  // Hands the connection over once the handler has returned.
  void Upgrade(UpgradeFn fn);

  // Set by the server before the handler runs when answers may be streamed.
  void SetStreamSink(std::shared_ptr<StreamSink> sink) { sink_ = std::move(sink); }
  // Whether a streamed head went out: the server then writes no answer of its own.
  bool Streamed() const { return streamed_; }
  // Whether the streamed body went out whole, so the connection may serve another request.
  bool StreamComplete() const { return streamComplete_; }

  // The answer built so far.
  int StatusCode() const { return status_; }
  const std::optional<std::string>& ContentType() const { return contentType_; }
  const std::string& ResponseBody() const { return body_; }
  // Moves the body out once the answer is built (the server, to write it).
  std::string TakeResponseBody() { return std::move(body_); }
  // Whether a handler wrote an answer (any kind, or a status).
  bool Written() const { return written_; }
  // Drops whatever was written, leaving a bare status.
  void ResetAnswer(int status);
  const std::vector<errortypes::ErrorPtr>& Errors() const { return errors_; }
  // The access check's answer for this request once it is made: the server asks before it
  // reads the body, the router again before the handler runs.
  std::optional<bool> Access() const { return access_; }
  void SetAccess(bool allowed) const { access_ = allowed; }
  UpgradeFn& PendingUpgrade() { return upgrade_; }

 private:
  Request request_;
  errortypes::ErrorPtr bodyError_;
  std::string method_;
  std::string path_;
  std::string query_;
  int status_ = 200;
  std::optional<std::string> contentType_;
  std::string body_;
  bool written_ = false;
  std::vector<errortypes::ErrorPtr> errors_;
  UpgradeFn upgrade_;
  std::shared_ptr<StreamSink> sink_;
  bool streamed_ = false;
  bool streamComplete_ = false;
  mutable std::optional<bool> access_;
};

// Percent-decoding of a query component ('+' is a blank) or of a path (plus kept). Nothing
// when an escape is malformed.
std::optional<std::string> UnescapeQuery(std::string_view text);
std::optional<std::string> UnescapePath(std::string_view text);

// The first value of key in a raw query text ("a=1&b=2"), decoded.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace vpnombrix::http
