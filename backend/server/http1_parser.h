#pragma once

// The HTTP/1.x request head parser. Sans-I/O: it takes the bytes received so far and says
// whether a whole, acceptable request head is there, more bytes are needed, or the request
// must be refused (and with which reply).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/handler.h"

namespace server {

/// Request line and header fields may take this many bytes, plus the read slack.
inline constexpr std::size_t kMaxHeaderBytes = 1048576;
inline constexpr std::size_t kHeaderReadSlack = 4096;

/// Why a request is refused before any handler runs.
enum class Refusal {
  None,
  HeaderTooLarge,         // 431
  UnsupportedTransfer,    // 501
  MissingHost,            // 400 "missing required Host header"
  MalformedHost,          // 400 "malformed Host header"
  InvalidHeaderName,      // 400 "invalid header name"
  InvalidHeaderValue,     // 400 "invalid header value"
  UnsupportedVersion,     // 505 "unsupported protocol version"
  BadRequest,             // 400 without a detail
};

/// The complete reply to a refused request, status line to body, ready to send.
std::string RefusalReply(Refusal r);

/// How the body of a parsed request is framed.
enum class BodyFraming { None, Length, Chunked };

struct ParsedHead {
  std::size_t headLength = 0;  // bytes of request line and fields, blank line included
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
  bool expectContinue = false;  // "Expect: 100-continue" on HTTP/1.1 with a body
  bool expectOther = false;     // any other "Expect" value
  bool closeRequested = false;  // the request asks to close after the reply
};

enum class ParseStatus { Done, NeedMore, Refused };

/// Parses the request head at the start of `data`. On Done, fills `req` (method, target,
/// paths, query, version, fields, host, content length) and `head`. On Refused, `refusal`
/// names the reply.
ParseStatus ParseRequestHead(std::string_view data, Request& req, ParsedHead& head,
                             Refusal& refusal);

/// Parses the size line of a chunk ("1a;ext=x\r\n"). Returns the line's length in bytes
/// including its line end and sets `size`; 0 when the line is not complete yet; -1 when it is
/// malformed.
long ParseChunkSizeLine(std::string_view data, std::uint64_t& size);

} // namespace server
