/*
 * Turns the raw bytes of an HTTP/1 request head into a Request and a ParsedHead, or into a Refusal
 * that RefusalReply renders as a complete closing reply. ParseRequestHead finds where the head
 * ends and splits the request line, with parseTarget checking the target. It then collects the
 * fields and checks, in this order, body framing, version, Host, field names and field values,
 * Expect and Connection, so the first failing check picks the refusal. NeedMore means no blank
 * line has arrived yet, and the connection calls again from the start with more bytes.
 * ParseChunkSizeLine separately reads one chunk-size line of a chunked body.
 */
#include "server/http1_parser.h"

#include <array>

#include "server/router.h"

namespace server {

namespace {

// RFC 9110 5.6.2 token characters.
constexpr std::array<bool, 256> makeTokenTable() {
  // Built at compile time and indexed by unsigned char, so every byte value has an entry and all
  // non-token bytes stay false.
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) {
    t[c] = true;
  }
  for (int c = 'a'; c <= 'z'; ++c) {
    t[c] = true;
  }
  for (int c = 'A'; c <= 'Z'; ++c) {
    t[c] = true;
  }
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
    t[static_cast<unsigned char>(c)] = true;
  }
  return t;
}
constexpr auto kToken = makeTokenTable();

// Characters allowed in a Host value: those of a host, a port, an IP literal in brackets and
// percent escapes, plus any byte of UTF-8 text.
constexpr std::array<bool, 256> makeHostTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) {
    t[c] = true;
  }
  for (int c = 'a'; c <= 'z'; ++c) {
    t[c] = true;
  }
  for (int c = 'A'; c <= 'Z'; ++c) {
    t[c] = true;
  }
  for (char c : std::string_view("-._~!$&'()*+,;=:[]%")) {
    t[static_cast<unsigned char>(c)] = true;
  }
  // Every byte from 0x80 up passes individually; no check is made that the bytes form valid UTF-8
  // sequences.
  for (int c = 0x80; c <= 0xFF; ++c) {
    t[c] = true;
  }
  return t;
}
constexpr auto kHostChar = makeHostTable();

// An empty method fails here, so a request line beginning with a space is refused.
bool isToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (unsigned char c : s) {
    if (!kToken[c]) {
      return false;
    }
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool parseDigits(std::string_view s, int& out) {
  // Seven digits keep `v` at most 9,999,999, well inside int. Leading zeros are accepted, so
  // "HTTP/01.1" reads as 1, 1.
  if (s.empty() || s.size() > 7) {
    return false;
  }
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// "HTTP/1.1" -> 1, 1.
bool parseVersion(std::string_view s, int& major, int& minor) {
  // "HTTP/1" fails for lack of a dot, and "HTTP/1.1.1" fails because the minor part "1.1" holds a
  // non-digit.
  if (s.substr(0, 5) != "HTTP/") {
    return false;
  }
  s.remove_prefix(5);
  auto dot = s.find('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  return parseDigits(s.substr(0, dot), major) && parseDigits(s.substr(dot + 1), minor);
}

bool parseContentLength(std::string_view s, std::uint64_t& out) {
  s = trimOws(s);
  // Nineteen digits keep `v` below 10^19, which still fits in uint64, so the loop cannot overflow.
  // For example, " 42 " trims to "42" and yields 42.
  if (s.empty() || s.size() > 19) {
    return false;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// True when the comma-separated list `value` holds `token` (letter case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  // For example, "keep-alive, Close" holds "close". Empty items between commas never match a
  // non-empty token.
  while (!value.empty()) {
    auto comma = value.find(',');
    if (EqualFold(trimOws(value.substr(0, comma)), token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Space, control bytes and DEL are refused anywhere in the target; bytes from 0x80 up pass.
bool badTargetByte(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Splits the request-target into path and query, and takes the host of an absolute URL.
bool parseTarget(Request& req) {
  std::string_view t = req.target;
  if (t.empty()) {
    return false;
  }
  for (unsigned char c : t) {
    if (badTargetByte(c)) {
      return false;
    }
  }
  // The asterisk form sets no host and no path.
  if (t == "*") {
    return true;
  }
  // For CONNECT, any target not starting with '/' is stored whole as the host.
  if (req.method == "CONNECT" && t[0] != '/') {
    // Authority form: a host and a port, no path.
    req.host = std::string(t);
    return true;
  }
  if (t[0] != '/') {
    auto scheme = t.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return false;
    }
    t.remove_prefix(scheme + 3);
    auto pathStart = t.find_first_of("/?");
    std::string_view authority = t.substr(0, pathStart);
    req.host = std::string(authority);
    t = pathStart == std::string_view::npos ? std::string_view() : t.substr(pathStart);
  }
  // The query is everything after the first '?', without it. The path is percent-decoded into
  // `req.path`, and a failed decode refuses the request.
  auto q = t.find('?');
  req.rawPath = std::string(t.substr(0, q));
  if (q != std::string_view::npos) {
    req.query = std::string(t.substr(q + 1));
  }
  return PercentDecode(req.rawPath, req.path);
}

// Only these five refusals carry a detail; the rest use the bare status text.
std::string_view refusalDetail(Refusal r) {
  switch (r) {
  case Refusal::MissingHost:
    return "missing required Host header";
  case Refusal::MalformedHost:
    return "malformed Host header";
  case Refusal::InvalidHeaderName:
    return "invalid header name";
  case Refusal::InvalidHeaderValue:
    return "invalid header value";
  case Refusal::UnsupportedVersion:
    return "unsupported protocol version";
  default:
    return {};
  }
}

} // namespace

// Status and body share one line, e.g. MissingHost gives "400 Bad Request: missing required Host
// header". The reply has no Content-Length; its body ends when the connection closes.
std::string RefusalReply(Refusal r) {
  std::string_view status = "400 Bad Request";
  if (r == Refusal::HeaderTooLarge) {
    status = "431 Request Header Fields Too Large";
  } else if (r == Refusal::UnsupportedTransfer) {
    status = "501 Not Implemented";
  } else if (r == Refusal::UnsupportedVersion) {
    status = "505 HTTP Version Not Supported";
  }
  std::string line(status);
  std::string_view detail = refusalDetail(r);
  if (!detail.empty()) {
    line += ": ";
    line += detail;
  }
  std::string out = "HTTP/1.1 " + line +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  if (r == Refusal::UnsupportedTransfer) {
    out += "Unsupported transfer encoding";
  } else {
    out += line;
  }
  return out;
}

ParseStatus ParseRequestHead(std::string_view data, Request& req, ParsedHead& head,
                             Refusal& refusal) {
  refusal = Refusal::None;
  // Find the blank line that ends the head; lines may end in CRLF or a bare LF.
  std::size_t end = std::string_view::npos;
  std::size_t pos = 0;
  // Leading empty lines before the request line are skipped (RFC 9112 2.2).
  while (pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) {
    if (data[pos] == '\r' && pos + 1 < data.size() && data[pos + 1] != '\n') {
      break;
    }
    ++pos;
  }
  const std::size_t start = pos;
  // A '\n' followed by '\n' or "\r\n" marks the blank line. For "GET / HTTP/1.1\r\nHost:
  // h\r\n\r\n", the '\n' after "h\r" is followed by "\r\n", so `end` is the full length, 27.
  for (std::size_t i = start; (i = data.find('\n', i)) != std::string_view::npos; ++i) {
    if (i + 1 < data.size() && data[i + 1] == '\n') {
      end = i + 2;
      break;
    }
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      end = i + 3;
      break;
    }
    // The data stops right after this '\n' (or after a following '\r'), so a blank line may still
    // arrive and the result is NeedMore.
    if (i + 1 >= data.size() || (data[i + 1] == '\r' && i + 2 >= data.size())) {
      break;
    }
  }
  const std::size_t limit = kMaxHeaderBytes + kHeaderReadSlack;
  if (end == std::string_view::npos) {
    if (data.size() >= limit) {
      refusal = Refusal::HeaderTooLarge;
      return ParseStatus::Refused;
    }
    return ParseStatus::NeedMore;
  }
  // The limit is checked both ways: incomplete data that already reached it, and a found head that
  // is longer than it.
  if (end > limit) {
    refusal = Refusal::HeaderTooLarge;
    return ParseStatus::Refused;
  }
  head = ParsedHead{};
  // `headLength` counts from the start of `data`, so the skipped empty lines are consumed with the
  // head.
  head.headLength = end;

  auto refuse = [&](Refusal r) {
    refusal = r;
    return ParseStatus::Refused;
  };
  // Walks the lines of the head, each without its line end.
  std::string_view rest = data.substr(start, end - start);
  // The last line of `rest` is always the blank line, so the field loop always ends on an empty
  // line.
  auto nextLine = [&rest]() {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    return line;
  };

  std::string_view requestLine = nextLine();
  auto sp1 = requestLine.find(' ');
  if (sp1 == std::string_view::npos) {
    return refuse(Refusal::BadRequest);
  }
  // The version is everything after the second space, so a third space makes parseVersion fail.
  auto sp2 = requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) {
    return refuse(Refusal::BadRequest);
  }
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = requestLine.substr(sp2 + 1);
  if (!parseVersion(version, req.protoMajor, req.protoMinor)) {
    return refuse(Refusal::BadRequest);
  }
  if (!isToken(req.method)) {
    return refuse(Refusal::BadRequest);
  }
  if (!parseTarget(req)) {
    return refuse(Refusal::BadRequest);
  }

  // These two faults are only flagged here. They are refused later, after the framing, version and
  // Host checks, which take precedence.
  bool nameWithSpace = false;
  bool badValue = false;
  for (;;) {
    std::string_view line = nextLine();
    if (line.empty()) {
      break;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // An obsolete line folding continues the previous field's value.
      if (req.fields.Empty()) {
        return refuse(Refusal::BadRequest);
      }
      // A folded line joins the previous value with a single space.
      req.fields.AppendToLast(" ");
      req.fields.AppendToLast(trimOws(line));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return refuse(Refusal::BadRequest);
    }
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name) {
      if (c == ' ') {
        nameWithSpace = true;
      } else if (!kToken[c]) {
        return refuse(Refusal::BadRequest);
      }
    }
    std::string_view value = trimOws(line.substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        badValue = true;
      }
    }
    req.fields.Add(name, value);
  }

  const bool http11 = req.protoMajor > 1 || (req.protoMajor == 1 && req.protoMinor >= 1);
  // Body framing.
  std::size_t teCount = req.fields.Count("Transfer-Encoding");
  if (teCount > 0 && http11) {
    if (teCount != 1 || !EqualFold(req.fields.Get("Transfer-Encoding"), "chunked")) {
      return refuse(Refusal::UnsupportedTransfer);
    }
    head.framing = BodyFraming::Chunked;
    req.fields.Del("Content-Length");
    req.contentLength = -1;
  } else {
    auto lengths = req.fields.Values("Content-Length");
    if (!lengths.empty()) {
      std::uint64_t n = 0;
      if (!parseContentLength(lengths[0], n)) {
        return refuse(Refusal::BadRequest);
      }
      // Repeated Content-Length values must match as text after trimming, so "5" and "05" together
      // are refused. A length of zero means no body.
      for (auto v : lengths) {
        if (trimOws(v) != trimOws(lengths[0])) {
          return refuse(Refusal::BadRequest);
        }
      }
      head.contentLength = n;
      head.framing = n > 0 ? BodyFraming::Length : BodyFraming::None;
      req.contentLength = static_cast<std::int64_t>(n);
    } else {
      req.contentLength = 0;
    }
  }

  // The HTTP/2 connection preface "PRI * HTTP/2.0" passes this check; any other major version gets
  // 505.
  const bool preface = req.method == "PRI" && req.target == "*" && req.protoMajor == 2 &&
                       req.protoMinor == 0;
  if (req.protoMajor != 1 && !preface) {
    return refuse(Refusal::UnsupportedVersion);
  }

  std::size_t hosts = req.fields.Count("Host");
  // Host is required for HTTP/1.1 except with CONNECT or the preface. A host taken from an
  // absolute-form target overrides the field.
  if (hosts == 0 && http11 && req.method != "CONNECT" && !preface) {
    return refuse(Refusal::MissingHost);
  }
  if (hosts > 1) {
    return refuse(Refusal::BadRequest);
  }
  if (hosts == 1) {
    std::string_view host = req.fields.Get("Host");
    for (unsigned char c : host) {
      if (!kHostChar[c]) {
        return refuse(Refusal::MalformedHost);
      }
    }
    if (req.host.empty()) {
      req.host = std::string(host);
    }
  }
  if (nameWithSpace) {
    return refuse(Refusal::InvalidHeaderName);
  }
  if (badValue) {
    return refuse(Refusal::InvalidHeaderValue);
  }

  std::string_view expect = req.fields.Get("Expect");
  if (!expect.empty()) {
    // Only "100-continue" (any case) is honoured, and only for HTTP/1.1 with a body. Any other
    // non-empty Expect sets `expectOther`, which the connection answers with 417.
    if (EqualFold(expect, "100-continue")) {
      head.expectContinue = http11 && head.framing != BodyFraming::None;
    } else {
      head.expectOther = true;
    }
  }
  std::string_view connection = req.fields.Get("Connection");
  // HTTP/1.0 closes unless "keep-alive" is listed; other versions close only when "close" is
  // listed.
  if (req.protoMajor == 1 && req.protoMinor == 0) {
    head.closeRequested = !hasToken(connection, "keep-alive");
  } else {
    head.closeRequested = hasToken(connection, "close");
  }
  return ParseStatus::Done;
}

// Returns the line length including its '\n', 0 when no '\n' has arrived yet within 4096 bytes, or
// -1 when the line is malformed. Extensions after ';' are ignored. For example, "1a;x=y\r\n" sets
// `size` to 26 and returns 8.
long ParseChunkSizeLine(std::string_view data, std::uint64_t& size) {
  auto nl = data.find('\n');
  if (nl == std::string_view::npos) {
    return data.size() > 4096 ? -1 : 0;
  }
  std::string_view line = data.substr(0, nl);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  auto semi = line.find(';');
  std::string_view digits = trimOws(line.substr(0, semi));
  // Fifteen hex digits keep `v` below 2^60, so the shift-and-add loop cannot overflow.
  if (digits.empty() || digits.size() > 15) {
    return -1;
  }
  std::uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  size = v;
  return static_cast<long>(nl + 1);
}

} // namespace server
