/*
 * Splits a multipart body held in a BodyBuffer into parts and streams each part's content without
 * holding it whole. NextPart first drains any unread content of the current part through readRaw
 * into scratch_, then either skips the preamble to the first delimiter or reads the delimiter line
 * that ended the part, and finally reads the header block. ReadContent hands out content through
 * readRaw, which stops at the line break before the next delimiter; quoted-printable parts pass
 * through qp_, with decoded bytes kept in qpOut_. The first delimiter line fixes nl_, the line
 * break every later delimiter must use.
 */
#include "formdata/multipart_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace formdata {

namespace {

// Longest run of blanks accepted after a boundary (RFC 2046 transport padding).
constexpr std::size_t kMaxPadding = 1024;
// Longest line the preamble is searched in; longer lines cannot hold a delimiter worth
// looking at and are skipped without being held.
constexpr std::size_t kMaxPreambleLine = 4096;
// Size of scratch_, which receives drained content in NextPart and raw bytes awaiting
// quoted-printable decoding.
constexpr std::size_t kScratchSize = 64 * 1024;

// One message for every limit passed while reading a header block, whether a line count or a byte
// budget.
const char kTooLarge[] = "multipart: message too large";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isBlank(s[i])) {
    ++i;
  }
  return s.substr(i);
}

std::string_view trimBlanks(std::string_view s) {
  s = skipBlanks(s);
  while (!s.empty() && isBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// Accepts the bytes 0x21 to 0x7e except ':'; a space, tab or control byte in a field name makes
// the line malformed.
bool isFieldNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != ':';
}

// Drops one trailing "\n" and a "\r" just before it; a "\r" with no "\n" after it stays.
std::string_view withoutLineBreak(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
  }
  return line;
}

// Builds a quoted, printable copy of `s` for error messages: quotes and backslashes get a
// backslash, CR and LF become \r and \n, and other control bytes become two-digit hex escapes,
// e.g. byte 0x01 gives "\x01".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

} // namespace

// nl_ is still "\r\n" here, so nlDashBoundary_ starts as "\r\n--" plus the boundary and is rebuilt
// if the first delimiter line ends in a bare line feed.
MultipartReader::MultipartReader(BodyBuffer& body, std::string_view boundary)
    : body_(body), dashBoundary_("--" + std::string(boundary)) {
  nlDashBoundary_ = nl_ + dashBoundary_;
}

// A delimiter line is "--" and the boundary, then blanks, then exactly one line break. Only the
// first such line may use either "\r\n" or "\n", and it sets nl_ for the rest of the body. For
// example, with boundary "x", a first line "--x  \n" gives nl_ "\n" and nlDashBoundary_ "\n--x". A
// close line never matches here, because what follows the boundary starts with "-".
bool MultipartReader::isDelimiterLine(std::string_view line, bool first) {
  if (!line.starts_with(dashBoundary_)) {
    return false;
  }
  std::string_view rest = skipBlanks(line.substr(dashBoundary_.size()));
  if (first && (rest == "\r\n" || rest == "\n")) {
    nl_ = std::string(rest);
    nlDashBoundary_ = nl_ + dashBoundary_;
    return true;
  }
  return rest == nl_;
}

// A close line accepts either kind of line break whatever nl_ is, or none at all when it is the
// last bytes of the body.
bool MultipartReader::isCloseLine(std::string_view line) const {
  if (!line.starts_with(dashBoundary_) || line.substr(dashBoundary_.size()).substr(0, 2) != "--") {
    return false;
  }
  std::string_view rest = skipBlanks(line.substr(dashBoundary_.size() + 2));
  return rest.empty() || rest == "\r\n" || rest == "\n";
}

// Whether the bytes after a boundary string make it a delimiter: "--" for the close
// delimiter, or blanks and a line break.
MultipartReader::Match MultipartReader::delimiterFollows(std::string_view rest) const {
  // NeedMore means the buffer is too short to decide. With nl_ "\r\n", rest " \r" gives one blank
  // and "\r", a prefix of nl_, so NeedMore. Rest made only of blanks, up to kMaxPadding of them,
  // is NeedMore too.
  if (rest.empty()) {
    return Match::NeedMore;
  }
  if (rest[0] == '-') {
    if (rest.size() < 2) {
      return Match::NeedMore;
    }
    return rest[1] == '-' ? Match::Yes : Match::No;
  }
  std::size_t blanks = 0;
  while (blanks < rest.size() && isBlank(rest[blanks])) {
    ++blanks;
  }
  // A blank run longer than kMaxPadding is content, even if a line break follows it.
  if (blanks > kMaxPadding) {
    return Match::No;
  }
  std::string_view after = rest.substr(blanks);
  if (after.starts_with(nl_)) {
    return Match::Yes;
  }
  if (after.size() < nl_.size() && std::string_view(nl_).starts_with(after)) {
    return Match::NeedMore;
  }
  return Match::No;
}

// Finds the next line in the buffer without consuming it; `line` points into the buffer and
// includes its "\n". `searched` keeps each search to the newly filled bytes. maxLen counts the
// "\n". TooLong comes back as soon as more than maxLen bytes are buffered without one. End means
// the body ended: `line` then holds whatever is left, possibly nothing.
asio::awaitable<MultipartReader::LineResult>
MultipartReader::readLine(std::size_t maxLen, std::string_view& line, std::string& error) {
  std::size_t searched = 0;
  for (;;) {
    std::string_view data = body_.Data();
    std::size_t nl = data.find('\n', searched);
    if (nl != std::string_view::npos) {
      if (nl + 1 > maxLen) {
        co_return LineResult::TooLong;
      }
      line = data.substr(0, nl + 1);
      co_return LineResult::Line;
    }
    if (data.size() > maxLen) {
      co_return LineResult::TooLong;
    }
    searched = data.size();
    std::error_code ec;
    bool more = co_await body_.Fill(ec);
    if (ec) {
      error = ec.message();
      co_return LineResult::Failed;
    }
    if (!more) {
      line = body_.Data();
      co_return LineResult::End;
    }
  }
}

// Consumes as it goes, so an overlong line is never held whole; reaching the end of the body
// counts as a failure.
asio::awaitable<bool> MultipartReader::skipRestOfLine(std::string& error) {
  for (;;) {
    std::string_view data = body_.Data();
    std::size_t nl = data.find('\n');
    if (nl != std::string_view::npos) {
      body_.Consume(nl + 1);
      co_return true;
    }
    body_.Consume(data.size());
    std::error_code ec;
    bool more = co_await body_.Fill(ec);
    if (ec) {
      error = "multipart: NextPart: " + ec.message();
      co_return false;
    }
    if (!more) {
      error = "multipart: NextPart: EOF";
      co_return false;
    }
  }
}

// Skips the preamble. Returns true at the first delimiter line, false at a close delimiter
// (the form is empty) or on failure.
asio::awaitable<bool> MultipartReader::findFirstDelimiter(std::string& error) {
  for (;;) {
    std::string_view line;
    // Each preamble line may be at most kMaxPreambleLine plus the "--" and boundary length; longer
    // ones are skipped by skipRestOfLine.
    LineResult r = co_await readLine(kMaxPreambleLine + dashBoundary_.size(), line, error);
    if (r == LineResult::Failed) {
      error = "multipart: NextPart: " + error;
      co_return false;
    }
    if (r == LineResult::TooLong) {
      bool skipped = co_await skipRestOfLine(error);
      if (!skipped) {
        co_return false;
      }
      continue;
    }
    if (r == LineResult::End) {
      // At the end of the body, only a close line without a following delimiter is accepted, and
      // it marks an empty form.
      if (isCloseLine(line)) {
        body_.Consume(line.size());
        done_ = true;
        co_return false;
      }
      error = "multipart: NextPart: EOF";
      co_return false;
    }
    body_.Consume(line.size());
    // Passing true lets this line set nl_ for the rest of the body.
    if (isDelimiterLine(line, true)) {
      started_ = true;
      co_return true;
    }
    if (isCloseLine(line)) {
      done_ = true;
      co_return false;
    }
  }
}

// Reads the delimiter line that ends a part. Returns true when another part follows.
asio::awaitable<bool> MultipartReader::readDelimiterAfterPart(std::string& error) {
  std::string_view line;
  LineResult r =
      co_await readLine(dashBoundary_.size() + kMaxPadding + 4, line, error);
  if (r == LineResult::Failed) {
    co_return false;
  }
  if (r == LineResult::TooLong) {
    error = "multipart: delimiter line too long";
    co_return false;
  }
  // A close line that ends the body without a line break still goes on to be accepted below.
  if (r == LineResult::End && !isCloseLine(line)) {
    error = "unexpected EOF";
    co_return false;
  }
  // Copied before the bytes are consumed, since `line` points into the buffer.
  std::string text(line);
  body_.Consume(line.size());
  if (isDelimiterLine(text, false)) {
    co_return true;
  }
  if (isCloseLine(text)) {
    done_ = true;
    co_return false;
  }
  error = "multipart: expecting a new part; got line " + quoted(text);
  co_return false;
}

// Fields are collected in `fields` and copied into `header` only at the blank line that ends the
// block, so a failing block leaves `header` empty. bytesLeft is a reference, so the bytes charged
// here carry over to later blocks sharing the same budget.
asio::awaitable<bool> MultipartReader::readHeaderBlock(server::Fields& header, std::int64_t& lines,
                                                       HeaderLimits limits, std::string& error) {
  header.Clear();
  lines = 0;
  std::vector<server::Fields::Field> fields;
  for (;;) {
    if (limits.bytesLeft < 0) {
      error = kTooLarge;
      co_return false;
    }
    std::string_view line;
    LineResult r =
        co_await readLine(static_cast<std::size_t>(limits.bytesLeft) + 1, line, error);
    if (r == LineResult::Failed) {
      co_return false;
    }
    if (r == LineResult::TooLong) {
      error = kTooLarge;
      co_return false;
    }
    if (r == LineResult::End) {
      error = "unexpected EOF";
      co_return false;
    }
    body_.Consume(line.size());
    limits.bytesLeft -= static_cast<std::int64_t>(line.size());
    if (limits.bytesLeft < 0) {
      error = kTooLarge;
      co_return false;
    }
    std::string_view text = withoutLineBreak(line);
    if (text.empty()) {
      for (auto& [name, value] : fields) {
        header.Add(name, value);
      }
      co_return true;
    }
    // A folded line adds its trimmed text to the previous value after one space and does not count
    // against maxLines.
    if (isBlank(text.front())) {
      // An obsolete folded line continues the field before it (RFC 5322 2.2.3).
      if (fields.empty()) {
        error = "malformed MIME header initial line: " + quoted(text);
        co_return false;
      }
      std::string_view more = trimBlanks(text);
      if (!more.empty()) {
        std::string& value = fields.back().second;
        if (!value.empty()) {
          value += ' ';
        }
        value.append(more);
      }
      continue;
    }
    std::size_t colon = text.find(':');
    std::string_view name = colon == std::string_view::npos ? text : text.substr(0, colon);
    // "Name : v" fails here because the space before the colon is not a field-name byte.
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), isFieldNameChar)) {
      error = "malformed MIME header line: " + quoted(text);
      co_return false;
    }
    if (++lines > limits.maxLines) {
      error = kTooLarge;
      co_return false;
    }
    // Blanks around the value are dropped: "a:  b  " stores "b" under "a".
    fields.emplace_back(std::string(name), std::string(trimBlanks(text.substr(colon + 1))));
  }
}

asio::awaitable<bool> MultipartReader::NextPart(server::Fields& header, std::int64_t& lines,
                                                HeaderLimits limits, std::string& error) {
  error.clear();
  // After the close delimiter, each call returns false with an empty error.
  if (done_) {
    co_return false;
  }
  if (dashBoundary_ == "--") {
    error = "multipart: boundary is empty";
    co_return false;
  }
  if (scratch_.empty()) {
    scratch_.resize(kScratchSize);
  }
  // readRaw returns 0 with no error only after it clears inPart_, so the loop ends at the
  // delimiter or on a failure. The drain skips quoted-printable decoding.
  while (inPart_) {
    std::size_t n = co_await readRaw(std::span<char>(scratch_), error);
    if (n == 0 && !error.empty()) {
      co_return false;
    }
  }
  bool found = false;
  if (!started_) {
    found = co_await findFirstDelimiter(error);
  } else {
    found = co_await readDelimiterAfterPart(error);
  }
  if (!found) {
    co_return false;
  }
  bool haveHeader = co_await readHeaderBlock(header, lines, limits, error);
  if (!haveHeader) {
    co_return false;
  }
  // The header value is compared case-insensitively; the decoder, its output and its position are
  // reset for each such part.
  quotedPrintable_ = server::EqualFold(header.Get("Content-Transfer-Encoding"), "quoted-printable");
  if (quotedPrintable_) {
    header.Del("Content-Transfer-Encoding"); // the content is handed out decoded
    qp_ = QuotedPrintableDecoder();
    qpOut_.clear();
    qpPos_ = 0;
    qpFinished_ = false;
  }
  inPart_ = true;
  // Lets readRaw match a delimiter with no line break before it, as in a part with empty content.
  atContentStart_ = true;
  co_return true;
}

// Hands out content up to the line break before the next delimiter. A tail that could start
// nlDashBoundary_ is held back until more arrives. With nl_ "\r\n" and boundary "x", the buffer
// "abc\r\n-" gives "abc" and keeps "\r\n-". The delimiter line itself is left in the buffer for
// readDelimiterAfterPart.
asio::awaitable<std::size_t> MultipartReader::readRaw(std::span<char> out, std::string& error) {
  for (;;) {
    if (!inPart_) {
      co_return 0;
    }
    std::string_view data = body_.Data();
    std::size_t emit = data.size();
    bool ends = false;          // the delimiter starts after `emit` bytes
    std::size_t delimSkip = 0;  // bytes of line break to drop before it

    // A part with no content may meet its delimiter right after the header block.
    bool atStartDelimiter = false;
    if (atContentStart_) {
      std::size_t n = std::min(data.size(), dashBoundary_.size());
      if (data.substr(0, n) == std::string_view(dashBoundary_).substr(0, n)) {
        if (n < dashBoundary_.size()) {
          emit = 0; // need more to tell
          atStartDelimiter = true;
        } else {
          Match m = delimiterFollows(data.substr(n));
          // NeedMore waits for more bytes with nothing emitted; No falls through to the ordinary
          // search, so the bytes count as content.
          if (m != Match::No) {
            emit = 0;
            ends = m == Match::Yes;
            atStartDelimiter = true;
          }
        }
      }
    }
    if (!atStartDelimiter) {
      std::size_t from = 0;
      for (;;) {
        std::size_t i = data.find(nlDashBoundary_, from);
        if (i == std::string_view::npos) {
          // Hold back a tail that may be the start of a delimiter.
          std::size_t keep = std::min(data.size(), nlDashBoundary_.size() - 1);
          for (; keep > 0; --keep) {
            if (data.substr(data.size() - keep) ==
                std::string_view(nlDashBoundary_).substr(0, keep)) {
              break;
            }
          }
          emit = data.size() - keep;
          break;
        }
        Match m = delimiterFollows(data.substr(i + nlDashBoundary_.size()));
        if (m == Match::No) {
          // The boundary text here is followed by something other than a delimiter ending, so it
          // is content; the search resumes one byte further on.
          from = i + 1;
          continue;
        }
        // Bytes before the delimiter come out first; a later call then finds it at offset 0, emits
        // nothing and ends the part.
        emit = i;
        ends = m == Match::Yes;
        delimSkip = nl_.size();
        break;
      }
    }

    if (emit > 0) {
      std::size_t n = std::min(emit, out.size());
      std::memcpy(out.data(), data.data(), n);
      body_.Consume(n);
      // Cleared only once bytes have been emitted, so a part that starts with a held-back prefix
      // is still checked at its start.
      atContentStart_ = false;
      co_return n;
    }
    if (ends) {
      // Only the line break is consumed; the delimiter line stays for readDelimiterAfterPart.
      body_.Consume(delimSkip);
      inPart_ = false;
      co_return 0;
    }
    std::error_code ec;
    bool more = co_await body_.Fill(ec);
    if (ec) {
      error = ec.message();
      co_return 0;
    }
    if (!more) {
      // A body that ends while a part is still open fails here.
      error = "unexpected EOF";
      co_return 0;
    }
  }
}

asio::awaitable<std::size_t> MultipartReader::ReadContent(std::span<char> out, std::string& error) {
  error.clear();
  if (!quotedPrintable_) {
    std::size_t n = co_await readRaw(out, error);
    co_return n;
  }
  if (scratch_.empty()) {
    scratch_.resize(kScratchSize);
  }
  // A fed piece may produce nothing while a line is held, so raw reads repeat until decoded bytes
  // exist or the part has ended. At the end of the part, Finish flushes the held line once, and
  // qpFinished_ makes later calls return 0.
  while (qpPos_ == qpOut_.size()) {
    if (qpFinished_) {
      co_return 0;
    }
    qpOut_.clear();
    qpPos_ = 0;
    std::size_t n = co_await readRaw(std::span<char>(scratch_), error);
    // The error was cleared at the top, so a non-empty error means readRaw failed.
    if (!error.empty()) {
      co_return 0;
    }
    if (n == 0) {
      qp_.Finish(qpOut_);
      qpFinished_ = true;
    } else {
      qp_.Feed(std::string_view(scratch_.data(), n), qpOut_);
    }
  }
  std::size_t n = std::min(out.size(), qpOut_.size() - qpPos_);
  std::memcpy(out.data(), qpOut_.data() + qpPos_, n);
  qpPos_ += n;
  co_return n;
}

} // namespace formdata
