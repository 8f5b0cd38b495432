/*
 * Serves one open regular file over HTTP. FileReply sets Last-Modified, evaluates the conditional
 * headers and picks a content type. It then parses Range when the preconditions allow it and sends
 * the whole file, a single range with Content-Range, or several ranges through sendMultipart.
 * Every body goes out through WriteFile by offset and length, and Content-Length is computed
 * beforehand to match the bytes written. Error replies go through fileError, which removes the
 * validator set at the start.
 */
#include "fileserver/file_reply.h"

#include "fileserver/content_types.h"
#include "fileserver/error_reply.h"
#include "fileserver/preconditions.h"
#include "fileserver/ranges.h"
#include "server/http_date.h"
#include "server/sniff.h"

#include <cerrno>
#include <charconv>
#include <random>
#include <string>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace fileserver {

namespace asio = boost::asio;

namespace {

// Number of leading bytes read for sniffing when the extension names no type.
constexpr std::size_t kSniffLen = 512;

// Error replies of a file reply carry no validator.
asio::awaitable<void> fileError(server::ReplyWriter& w, std::string_view message, int status) {
  w.Header().Del("Last-Modified");
  co_await ErrorReply(w, message, status);
}

void appendNumber(std::string& out, std::int64_t n) {
  char buf[24];
  // 24 bytes hold any int64 in decimal, so to_chars cannot run out of room here.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// "bytes FIRST-LAST/SIZE"
void appendContentRange(std::string& out, const ByteRange& r, std::int64_t size) {
  out += "bytes ";
  appendNumber(out, r.start);
  out += '-';
  // Ranges are inclusive in the header: start 0 and length 500 give "bytes 0-499/SIZE".
  appendNumber(out, r.start + r.length - 1);
  out += '/';
  appendNumber(out, size);
}

// 60 lower-case hex digits from 30 bytes of the kernel's random source.
std::string multipartBoundary() {
  unsigned char bytes[30];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // Retries after interrupts and short reads until all 30 bytes are filled.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // On any other error, the remaining bytes are filled one by one.
      std::random_device device; // reads the same kernel source by another road
      for (; got < sizeof bytes; ++got) {
        bytes[got] = static_cast<unsigned char>(device());
      }
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(sizeof bytes * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// The type by extension, else by sniffing the file's first bytes. False when the file cannot
// be read from its start.
bool fileContentType(const OpenFile& file, std::string_view& type) {
  type = ContentTypeByExtension(FileExtension(file.name));
  if (!type.empty()) {
    return true;
  }
  char head[kSniffLen];
  ssize_t n;
  do {
    // pread reads at offset 0 without moving the descriptor's file position.
    n = pread(file.fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return false;
  }
  // n may be short or zero, and the sniffer is given only the bytes actually read.
  type = server::SniffContentType(std::string_view(head, static_cast<std::size_t>(n)));
  return true;
}

asio::awaitable<void> sendMultipart(server::ReplyWriter& w, const OpenFile& file,
                                    const std::vector<ByteRange>& ranges, std::string_view type,
                                    bool head) {
  std::string boundary = multipartBoundary();
  std::vector<std::string> partHeads;
  partHeads.reserve(ranges.size());
  std::int64_t length = 0;
  for (const ByteRange& r : ranges) {
    // The first part has no leading CRLF; each later part begins with the CRLF that ends the
    // previous part's data.
    std::string part = partHeads.empty() ? "--" : "\r\n--";
    part += boundary;
    part += "\r\nContent-Range: ";
    appendContentRange(part, r, file.size);
    part += "\r\nContent-Type: ";
    part += type;
    part += "\r\n\r\n";
    // The length sums every part head, every range's bytes and the closing delimiter, so
    // Content-Length is exact before any byte is sent.
    length += static_cast<std::int64_t>(part.size()) + r.length;
    partHeads.push_back(std::move(part));
  }
  std::string closing = "\r\n--" + boundary + "--\r\n";
  length += static_cast<std::int64_t>(closing.size());

  server::Fields& h = w.Header();
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Accept-Ranges", "bytes");
  std::string lengthText;
  appendNumber(lengthText, length);
  h.Set("Content-Length", lengthText);
  w.WriteHeader(206);
  // HEAD gets the same headers, including the multipart length, but no body.
  if (head) {
    co_return;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // A write error ends the reply at once, and the remaining parts are not attempted.
    std::error_code ec = co_await w.Write(partHeads[i]);
    if (ec) {
      co_return;
    }
    ec = co_await w.WriteFile(file.fd, static_cast<std::uint64_t>(ranges[i].start),
                              static_cast<std::uint64_t>(ranges[i].length));
    if (ec) {
      co_return;
    }
  }
  co_await w.Write(closing);
}

} // namespace

asio::awaitable<void> FileReply(server::ReplyWriter& w, const server::Request& req, OpenFile file) {
  server::Fields& h = w.Header();
  if (!IsZeroTime(file.mtime)) {
    h.Set("Last-Modified", server::FormatHttpDate(file.mtime.tv_sec));
  }

  // Preconditions are evaluated before the type lookup, so a 304 or 412 costs no file read.
  Preconditions pre = EvaluatePreconditions(req.fields, req.method, file.mtime);
  if (pre.result == PreconditionResult::NotModified) {
    // A 304 carries no body, so body headers are removed, while Last-Modified is kept.
    h.Del("Content-Type");
    h.Del("Content-Length");
    w.WriteHeader(304);
    co_return;
  }
  if (pre.result == PreconditionResult::Failed) {
    w.WriteHeader(412);
    co_return;
  }

  std::string_view type;
  if (!fileContentType(file, type)) {
    co_await fileError(w, "seeker can't seek", 500);
    co_return;
  }

  std::vector<ByteRange> ranges;
  RangeResult rangeResult = RangeResult::Whole;
  // Range is honoured only when EvaluatePreconditions reports that it applies; otherwise the whole
  // file is sent.
  if (pre.rangeApplies) {
    rangeResult = ParseRange(req.fields.Get("Range"), file.size, ranges);
  }
  bool head = req.method == "HEAD";
  switch (rangeResult) {
  case RangeResult::Invalid:
    co_await fileError(w, "invalid range", 416);
    co_return;
  case RangeResult::NoOverlap: {
    std::string contentRange = "bytes */";
    appendNumber(contentRange, file.size);
    h.Set("Content-Range", contentRange);
    co_await fileError(w, "invalid range: failed to overlap", 416);
    co_return;
  }
  case RangeResult::Partial:
    // A single range is sent like the whole file, but with 206 and a Content-Range.
    if (ranges.size() > 1) {
      co_await sendMultipart(w, file, ranges, type, head);
      co_return;
    }
    break;
  case RangeResult::Whole:
    break;
  }

  // Example: for a 1000-byte file whose range is start 100 and length 100, the reply is status 206
  // with "bytes 100-199/1000" and Content-Length 100.
  ByteRange body{0, file.size};
  int status = 200;
  if (rangeResult == RangeResult::Partial) {
    body = ranges.front();
    status = 206;
    std::string contentRange;
    appendContentRange(contentRange, body, file.size);
    h.Set("Content-Range", contentRange);
  }
  h.Set("Content-Type", type);
  h.Set("Accept-Ranges", "bytes");
  std::string lengthText;
  appendNumber(lengthText, body.length);
  h.Set("Content-Length", lengthText);
  w.WriteHeader(status);
  if (!head) {
    co_await w.WriteFile(file.fd, static_cast<std::uint64_t>(body.start),
                         static_cast<std::uint64_t>(body.length));
  }
}

} // namespace fileserver
