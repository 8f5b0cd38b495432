#pragma once

// The contract between the server and its request handlers. HTTP/1.x and HTTP/2 both back
// these same types, so a handler never learns which protocol carries its request.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "server/fields.h"

namespace server {

namespace asio = boost::asio;

/// Errors that reading a request body can report, beside the operating system's own.
enum class BodyErrc {
  UnexpectedEof = 1,  // "unexpected EOF": the connection ended inside the body
  MalformedChunked,   // "malformed chunked encoding"
  Closed,             // "http: invalid Read on closed Body"
  StreamReset,        // "stream reset" (HTTP/2)
};
const std::error_category& BodyCategory();
inline std::error_code make_error_code(BodyErrc e) { return {static_cast<int>(e), BodyCategory()}; }

/// A request body as a stream. Implementations: HTTP/1 Content-Length and chunked readers
/// (which send "100 Continue" on the first read when the client asked for it) and HTTP/2
/// DATA frames.
class RequestBody {
public:
  virtual ~RequestBody() = default;
  /// Reads up to `buf.size()` bytes into `buf` and returns how many were read. Returns 0 with
  /// `ec` clear at the end of the body; on failure returns 0 and sets `ec`.
  virtual asio::awaitable<std::size_t> Read(std::span<char> buf, std::error_code& ec) = 0;
};

/// Reads `body` to its end. On failure `ec` is set and what was read so far is returned.
asio::awaitable<std::string> ReadAll(RequestBody& body, std::error_code& ec);

/// One request as a handler sees it.
struct Request {
  std::string method;    // case-sensitive token
  std::string target;    // the request-target as received
  std::string rawPath;   // the path as received, percent-encoded
  std::string path;      // the path, percent-decoded
  std::string query;     // the raw query text after "?", without it
  int protoMajor = 1;    // 1 for HTTP/1.x, 2 for HTTP/2
  int protoMinor = 1;
  Fields fields;
  std::string host;        // Host field, or :authority over HTTP/2
  std::string remoteAddr;  // "ip:port", an IPv6 address in square brackets
  std::int64_t contentLength = 0;  // -1 when unknown (chunked, or HTTP/2 without the field)
  RequestBody* body = nullptr;     // never null while a handler runs
};

/// The protocol's side of a reply: what the reply writer hands down once it has applied the
/// reply defaults. Each protocol implements it (status line and chunks for HTTP/1, HEADERS
/// and DATA frames for HTTP/2).
class ReplySink {
public:
  virtual ~ReplySink() = default;
  /// Sends the status and the fields, then `body`. `last` says that no body follows. When
  /// more may follow and `fields` carries no "Content-Length", the sink frames the rest itself
  /// (chunked, close-delimited or DATA frames), adding what it needs to `fields`.
  virtual asio::awaitable<std::error_code> SendHead(int status, Fields& fields,
                                                    std::string_view body, bool last) = 0;
  /// Sends more body bytes; `last` ends the body.
  virtual asio::awaitable<std::error_code> SendBody(std::string_view data, bool last) = 0;
  /// Sends `length` bytes of the open file `fd` from `offset`, without reading the file into
  /// memory (sendfile on plain TCP, bounded reads otherwise). Never the last call of a reply.
  virtual asio::awaitable<std::error_code> SendFile(int fd, std::uint64_t offset,
                                                    std::uint64_t length) = 0;
};

/// What a handler writes its reply through. It applies the reply defaults: status 200, a
/// "Date", a sniffed "Content-Type" for a body without one, and an exact "Content-Length" when
/// the whole body fits the reply buffer (else the body is streamed). HEAD bodies are dropped.
class ReplyWriter {
public:
  ReplyWriter(ReplySink& sink, std::size_t bufferSize, bool headRequest);
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  /// The reply's header fields; changes after the status is sent have no effect.
  Fields& Header() { return fields_; }
  /// Sets the status code. Only the first call counts.
  void WriteHeader(int status);
  /// Writes body bytes. Reports an error when the connection has failed or closed.
  asio::awaitable<std::error_code> Write(std::string_view data);
  /// Writes `length` body bytes of the open file `fd`, starting at `offset`.
  asio::awaitable<std::error_code> WriteFile(int fd, std::uint64_t offset, std::uint64_t length);

  // Server side.
  /// Completes the reply after the handler returned.
  asio::awaitable<std::error_code> Finish();
  /// True once the status and fields went out to the sink.
  bool HeadSent() const { return headSent_; }
  /// Body bytes the handler wrote (for HEAD, those it would have written).
  std::uint64_t Written() const { return written_; }
  /// Drops whatever sits in the reply buffer (request-failure containment).
  void Discard() { buffer_.clear(); }

private:
  asio::awaitable<std::error_code> sendHead(std::string_view extra, bool last);

  ReplySink& sink_;
  Fields fields_;
  std::string buffer_;
  std::size_t bufferSize_;
  std::uint64_t written_ = 0;
  int status_ = 0;
  bool head_;
  bool headSent_ = false;
  bool finished_ = false;
  std::error_code failed_;
};

/// A request handler: receives the reply writer and the request, returns nothing.
using Handler = std::function<asio::awaitable<void>(ReplyWriter&, Request&)>;

/// Thrown by a handler that must abandon its request. The server logs it, drops the reply
/// and closes the connection (or resets the HTTP/2 stream). The call stack at the throw is
/// kept for the log entry.
class RequestAborted : public std::runtime_error {
public:
  explicit RequestAborted(const std::string& message);
  /// The call stack where the request was aborted, one frame per line.
  std::string Trace() const;

private:
  std::vector<void*> frames_;
};

} // namespace server

template <>
struct std::is_error_code_enum<server::BodyErrc> : std::true_type {};
