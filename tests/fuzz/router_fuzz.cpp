// Path cleaning, percent-decoding and routing. The input is a request target; its first
// byte picks the method.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/router.h"

namespace {

const server::Router& router() {
  // The table is built once, on the first call, and shared by every fuzz input. Its handlers do
  // nothing, since only routing decisions are checked.
  static const server::Router r = [] {
    server::Router table;
    auto none = [](server::ReplyWriter&, server::Request&) -> boost::asio::awaitable<void> {
      co_return;
    };
    table.Handle("/", none);
    table.Handle("/api/services", none);
    table.Handle("/api/services/add", none);
    return table;
  }();
  return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With six entries, the first byte modulo 6 always indexes inside kMethods; an empty input keeps
  // GET.
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "OPTIONS", "CONNECT", "PUT"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string method = "GET";
  if (!in.empty()) {
    method = kMethods[static_cast<unsigned char>(in[0]) % 6];
    in.remove_prefix(1);
  }

  // Cleaning is idempotent and yields a rooted path without empty, "." or ".." segments.
  std::string cleaned = server::CleanPath(in);
  FUZZ_CHECK(!cleaned.empty() && cleaned[0] == '/');
  FUZZ_CHECK(server::CleanPath(cleaned) == cleaned);
  FUZZ_CHECK(cleaned.find("//") == std::string::npos);
  FUZZ_CHECK(cleaned.find("/./") == std::string::npos && cleaned.find("/../") == std::string::npos);
  // "/." and "/.." are checked on their own because the substring searches above find those
  // segments only when a slash follows them.
  FUZZ_CHECK(cleaned != "/." && cleaned != "/..");

  std::string decoded;
  // Decoding may fail on bad escapes. When it succeeds, each escape turns three bytes into one, so
  // the result is never longer.
  if (server::PercentDecode(in, decoded)) {
    FUZZ_CHECK(decoded.size() <= in.size());
  }

  server::Request req;
  req.method = method;
  req.target = std::string(in);
  // The request is split by hand: the path is everything before the first '?', and the query
  // everything after it. Decoding the path into req.path may fail, which is ignored.
  std::string_view path = in.substr(0, in.find('?'));
  if (in.find('?') != std::string_view::npos) {
    req.query = std::string(in.substr(in.find('?') + 1));
  }
  req.rawPath = std::string(path);
  (void)server::PercentDecode(path, req.path);
  server::Router::Decision d = router().Route(req);
  if (d.kind == server::Router::Decision::Kind::Call) {
    // A Call decision must carry a handler.
    FUZZ_CHECK(d.handler != nullptr);
  } else if (d.kind == server::Router::Decision::Kind::Redirect) {
    // A redirect location must be rooted. For every method but CONNECT, its path part before '?'
    // must already be clean.
    FUZZ_CHECK(!d.location.empty() && d.location[0] == '/');
    if (method != "CONNECT") {
      // A redirect leads to a path that is already clean.
      std::string_view loc(d.location);
      loc = loc.substr(0, loc.find('?'));
      FUZZ_CHECK(server::CleanPath(loc) == loc);
    }
  }
  return 0;
}
