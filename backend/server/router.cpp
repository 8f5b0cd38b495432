#include "server/router.h"

#include "server/html_escape.h"

namespace server {

namespace {

// Splits a path on "/" (after its leading one) and decodes each segment on its own.
bool decodedSegments(std::string_view path, std::vector<std::string>& out) {
  if (!path.empty() && path[0] == '/') {
    path.remove_prefix(1);
  }
  for (;;) {
    auto slash = path.find('/');
    std::string seg;
    if (!PercentDecode(path.substr(0, slash), seg)) {
      return false;
    }
    out.push_back(std::move(seg));
    if (slash == std::string_view::npos) {
      return true;
    }
    path.remove_prefix(slash + 1);
  }
}

std::string escapeLocation(std::string_view location) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(location.size());
  for (unsigned char c : location) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// True when cleaning would leave `path` as it is: it starts with "/", and holds no empty,
// "." or ".." segment (a trailing "/" aside). Most paths are clean, and this saves building
// a cleaned copy for each of them.
bool isClean(std::string_view path) {
  if (path.empty() || path[0] != '/') {
    return false;
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == ".." || (seg.empty() && end != path.size())) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Compares a percent-encoded path segment with a decoded one, without decoding into a copy.
bool segmentEquals(std::string_view encoded, std::string_view decoded) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < encoded.size(); ++i, ++j) {
    char c = encoded[i];
    if (c == '%') {
      int byte = EscapedByte(encoded, i);
      if (byte < 0) {
        return false;
      }
      c = static_cast<char>(byte);
      i += 2;
    }
    if (j >= decoded.size() || decoded[j] != c) {
      return false;
    }
  }
  return j == decoded.size();
}

// True when the segments of `path` (after its leading "/"), each decoded, are `segments`.
bool matches(std::string_view path, const std::vector<std::string>& segments) {
  if (!path.empty() && path[0] == '/') {
    path.remove_prefix(1);
  }
  for (std::size_t k = 0; k < segments.size(); ++k) {
    std::size_t slash = path.find('/');
    bool lastSeg = slash == std::string_view::npos;
    if (lastSeg != (k + 1 == segments.size())) {
      return false;
    }
    if (!segmentEquals(path.substr(0, slash), segments[k])) {
      return false;
    }
    if (!lastSeg) {
      path.remove_prefix(slash + 1);
    }
  }
  return true;
}

} // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  std::string out;
  out.reserve(path.size() + 1);
  out += '/';
  // `out` always ends in "/" while segments are added; each segment is followed by "/".
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") {
      continue;
    }
    if (seg == "..") {
      if (out.size() > 1) {
        out.pop_back();
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(seg);
    out += '/';
  }
  if (out.size() > 1 && path.back() != '/') {
    out.pop_back();
  }
  return out;
}

void Router::Handle(std::string_view pattern, Handler handler) {
  if (pattern == "/") {
    fallback_ = std::move(handler);
    return;
  }
  Entry e;
  decodedSegments(pattern, e.segments);
  e.handler = std::move(handler);
  exact_.push_back(std::move(e));
}

Router::Decision Router::Route(const Request& r) const {
  Decision d;
  if (r.target == "*") {
    d.kind = r.method == "OPTIONS" ? Decision::Kind::OptionsStar : Decision::Kind::BadStar;
    return d;
  }
  if (r.method == "CONNECT") {
    if (r.rawPath.empty()) {
      d.kind = Decision::Kind::Redirect;
      d.location = "/";
      return d;
    }
  } else if (!isClean(r.rawPath)) {
    std::string cleaned = CleanPath(r.rawPath);
    if (cleaned != r.rawPath) {
      d.kind = Decision::Kind::Redirect;
      d.location = std::move(cleaned);
      if (!r.query.empty()) {
        d.location += '?';
        d.location += r.query;
      }
      return d;
    }
  }
  for (const auto& e : exact_) {
    if (matches(r.rawPath, e.segments)) {
      d.handler = &e.handler;
      return d;
    }
  }
  d.handler = &fallback_;
  return d;
}

asio::awaitable<void> WriteRedirect(ReplyWriter& w, const Request& r, std::string_view location) {
  std::string loc = escapeLocation(location);
  w.Header().Set("Location", loc);
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (r.method == "GET") {
    co_await w.Write("<a href=\"" + HtmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
  }
}

} // namespace server
