#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "formdata/body_buffer.h"
#include "formdata/quoted_printable.h"
#include "server/fields.h"

namespace formdata {

/// What reading a part's header block may use up.
struct HeaderLimits {
  std::int64_t maxLines = 0; // header fields this block may have
  std::int64_t& bytesLeft;   // charged with every header line read; going below 0 fails
};

/// Reads a multipart body (RFC 2046) part by part, streaming each part's content. Lines
/// before the first delimiter are skipped; delimiter lines may carry trailing blanks; when the
/// first delimiter line ends in a bare line feed, bare line feeds end every line of the body.
/// Quoted-printable content is decoded. Failures come back as messages: "unexpected EOF" for
/// a body that ends inside a part, "multipart: NextPart: EOF" for one without any delimiter,
/// "malformed MIME header ..." for a bad header line, "multipart: message too large" when a
/// limit is passed and "multipart: ..." for other faults.
class MultipartReader {
public:
  MultipartReader(BodyBuffer& body, std::string_view boundary);

  /// Skips what is left of the current part and reads the next part's header block into
  /// `header`, with the number of its fields in `lines`. Returns true for a part; false at
  /// the close delimiter (`error` empty) or on failure (`error` set).
  asio::awaitable<bool> NextPart(server::Fields& header, std::int64_t& lines,
                                 HeaderLimits limits, std::string& error);

  /// Reads the current part's content into `out` (decoded when quoted-printable). Returns the
  /// number of bytes, 0 at the end of the part; on failure returns 0 and sets `error`.
  asio::awaitable<std::size_t> ReadContent(std::span<char> out, std::string& error);

private:
  enum class LineResult { Line, End, TooLong, Failed };
  enum class Match { Yes, No, NeedMore };

  asio::awaitable<LineResult> readLine(std::size_t maxLen, std::string_view& line,
                                       std::string& error);
  asio::awaitable<bool> skipRestOfLine(std::string& error);
  asio::awaitable<bool> findFirstDelimiter(std::string& error);
  asio::awaitable<bool> readDelimiterAfterPart(std::string& error);
  asio::awaitable<bool> readHeaderBlock(server::Fields& header, std::int64_t& lines,
                                        HeaderLimits limits, std::string& error);
  asio::awaitable<std::size_t> readRaw(std::span<char> out, std::string& error);

  bool isDelimiterLine(std::string_view line, bool first);
  bool isCloseLine(std::string_view line) const;
  Match delimiterFollows(std::string_view rest) const;

  BodyBuffer& body_;
  std::string dashBoundary_;   // "--" boundary
  std::string nlDashBoundary_; // line break, "--", boundary
  std::string nl_ = "\r\n";
  bool started_ = false; // the first delimiter line was found
  bool done_ = false;    // the close delimiter was read
  bool inPart_ = false;  // the current part's content is not finished
  bool atContentStart_ = false;
  bool quotedPrintable_ = false;
  bool qpFinished_ = false;
  QuotedPrintableDecoder qp_;
  std::string qpOut_;
  std::size_t qpPos_ = 0;
  std::string scratch_;
};

} // namespace formdata
