// HTTP/1 serving through a real socket, with test handlers behind the route table.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/http1_connection.h"
#include "server/router.h"
#include "server/server.h"
#include "server/tcp_stream.h"
#include "support/server_process.h"

namespace {

namespace asio = boost::asio;
using server::ReplyWriter;
using server::Request;
using testsupport::HttpReply;

// Records which handler a request reached, in the reply's "X-Handler" field.
server::Handler named(std::string name) {
  // The lambda captures `name` by value, so each returned handler keeps its own copy after `named`
  // returns; X-Path shows the path the router passed to the handler.
  return [name](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
    w.Header().Set("X-Handler", name);
    w.Header().Set("X-Path", r.path);
    co_await w.Write("handled by " + name);
  };
}

// On a read error the message becomes the 200 reply's body, which the mid-body EOF test compares
// against.
asio::awaitable<void> echo(ReplyWriter& w, Request& r) {
  std::error_code ec;
  std::string body = co_await server::ReadAll(*r.body, ec);
  if (ec) {
    co_await w.Write("error: " + ec.message());
    co_return;
  }
  co_await w.Write(body);
}

// Writes as many bytes as the query asks for ("n=2049"), without reading the body.
asio::awaitable<void> sized(ReplyWriter& w, Request& r) {
  // substr(2) skips "n=", so every request to /sized must carry a query of the form "n=<digits>".
  std::size_t n = std::stoul(r.query.substr(2));
  co_await w.Write(std::string(n, 'x'));
}

asio::awaitable<void> failing(ReplyWriter& w, Request& r) {
  // The handler throws before writing anything; the failed-handler test expects the connection
  // closed with no bytes sent.
  throw server::RequestAborted("open /missing: no such file or directory");
  co_return;
}

asio::awaitable<void> peer(ReplyWriter& w, Request& r) { co_await w.Write(r.remoteAddr); }

class Http1Test : public ::testing::Test {
protected:
  void SetUp() override {
    // All routes are registered before the serving thread starts, so every connection sees the
    // full table.
    router_.Handle("/", named("root"));
    router_.Handle("/api/services", named("services"));
    router_.Handle("/echo", echo);
    router_.Handle("/sized", sized);
    router_.Handle("/fail", failing);
    router_.Handle("/peer", peer);
    std::string error;
    // Port 0 lets the system pick a free port, which Port() then reports for the clients.
    ASSERT_TRUE(srv_.Listen("127.0.0.1:0", error)) << error;
    port_ = srv_.Port();
    thread_ = std::thread([this] {
      srv_.Serve([this](asio::ip::tcp::socket s, std::string addr) {
        // Each accepted socket is wrapped in a TcpStream and served as HTTP/1 with the peer
        // address and the shared router.
        return server::ServeHttp1(std::make_unique<server::TcpStream>(std::move(s)),
                                  std::move(addr), router_);
      });
    });
  }
  void TearDown() override {
    // The server is stopped and its thread joined before the sockets in openAtStop_ are closed, so
    // those connections are still open and idle while it stops.
    srv_.StopForTest();
    thread_.join();
    for (int fd : openAtStop_) {
      close(fd);
    }
  }

  HttpReply exchange(const std::string& req, bool head = false) {
    // Pass `head` for HEAD requests, whose reply has a Content-Length but no body.
    return testsupport::Exchange(port_, req, head);
  }
  // The whole byte stream the server sends before closing.
  std::string raw(const std::string& req) {
    int fd = testsupport::Connect(port_);
    testsupport::SendAll(fd, req);
    // Reads until the server closes or 3 seconds pass, so it suits replies that end the
    // connection.
    std::string out = testsupport::ReadUntilClose(fd, std::chrono::seconds(3));
    close(fd);
    return out;
  }

  server::Router router_;
  server::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::vector<int> openAtStop_;  // client sockets still open when the server stops
};

// Each refusal must match byte for byte: a status line whose reason may carry a detail, only
// Content-Type and Connection: close, then a body delimited by the close. The 501 body is the one
// that does not repeat its status line.
TEST_F(Http1Test, RefusalsGetTheirExactReplyAndClose) {
  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header",
       "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Bad : 1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name", "400 Bad Request: invalid header name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header value",
       "400 Bad Request: invalid header value"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request: malformed Host header",
       "400 Bad Request: malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"G@T / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string expected = c.statusLine +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
                           "close\r\n\r\n" +
                           c.body;
    EXPECT_EQ(raw(c.request), expected);
  }
}

TEST_F(Http1Test, OversizedHeaderGets431) {
  // The refused value is 4096 bytes past 1048576; a value of exactly 1048576 bytes, with the
  // request line and Host around it, must still get 200.
  std::string big = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1048576 + 4096, 'a') +
                    "\r\n\r\n";
  std::string out = raw(big);
  // rfind at position 0 tests only whether the reply starts with this status line.
  EXPECT_EQ(out.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << out;
  // Just under the limit is served.
  std::string fits =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1048576, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange(fits).status, 200);
}

TEST_F(Http1Test, ReplyDefaults) {
  // A 2048-byte body is sent with Content-Length, 2049 bytes switch to chunked, an empty body gets
  // "Content-Length: 0" and no Content-Type, and HEAD still reports the length it would send.
  HttpReply r = exchange("GET /sized?n=2048 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Length"), "2048");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.Get("Date").empty());
  EXPECT_EQ(r.body.size(), 2048u);

  r = exchange("GET /sized?n=2049 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_FALSE(r.Has("Content-Length"));
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, std::string(2049, 'x'));

  r = exchange("GET /sized?n=0 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(r.Get("Content-Length"), "0");
  EXPECT_FALSE(r.Has("Content-Type"));

  r = exchange("HEAD /sized?n=10 HTTP/1.1\r\nHost: a\r\n\r\n", true);
  EXPECT_EQ(r.Get("Content-Length"), "10");
}

TEST_F(Http1Test, Http10ClosesUnlessKeepAlive) {
  // HTTP/1.0 without keep-alive gets a Content-Length and no Connection field, and the server
  // closes after the body.
  std::string out = raw("GET /sized?n=5 HTTP/1.0\r\n\r\n");
  EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(out.find("Connection:"), std::string::npos);
  EXPECT_TRUE(out.ends_with("xxxxx"));

  // A streamed reply to HTTP/1.0 is delimited by the close.
  out = raw("GET /sized?n=3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos);
  EXPECT_TRUE(out.ends_with(std::string(3000, 'x')));

  int fd = testsupport::Connect(port_);
  // With keep-alive the reply confirms it and the same socket serves a second request, which has
  // no keep-alive and so is the last.
  testsupport::SendAll(fd, "GET /sized?n=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string buf;
  HttpReply r;
  ASSERT_TRUE(testsupport::ReadReply(fd, buf, r));
  EXPECT_EQ(r.Get("Connection"), "keep-alive");
  testsupport::SendAll(fd, "GET /sized?n=2 HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(testsupport::ReadReply(fd, buf, r));
  EXPECT_EQ(r.body, "xx");
  close(fd);
}

// Keep-alive connections left idle between requests wait without their coroutine; each one
// must come back with its peer address, whether the next head arrives whole or in pieces,
// and the ones the clients close, or that are still idle when the server stops, must go.
TEST_F(Http1Test, IdleConnectionsComeBackForTheirNextRequest) {
  // Each of the 100 connections is served once to learn its peer address, then left idle for 50 ms
  // before the second round.
  constexpr int kConnections = 100;
  std::vector<int> fds;
  std::vector<std::string> addrs;
  for (int i = 0; i < kConnections; ++i) {
    int fd = testsupport::Connect(port_);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    addrs.push_back("127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    testsupport::SendAll(fd, "GET /peer HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string buf;
    HttpReply r;
    ASSERT_TRUE(testsupport::ReadReply(fd, buf, r));
    EXPECT_EQ(r.body, addrs.back());
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE(i);
    // i % 3 picks the case: 0 is closed while idle, 1 sends its head split inside "Host" with 2 ms
    // between the halves, and 2 sends it whole.
    if (i % 3 == 0) {
      close(fds[i]);  // closed while idle
      fds[i] = -1;
      continue;
    }
    std::string buf;
    HttpReply r;
    if (i % 3 == 1) {
      testsupport::SendAll(fds[i], "GET /peer HTTP/1.1\r\nHo");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      testsupport::SendAll(fds[i], "st: a\r\n\r\n");
    } else {
      testsupport::SendAll(fds[i], "GET /peer HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    ASSERT_TRUE(testsupport::ReadReply(fds[i], buf, r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, addrs[i]);
  }
  // Half of the rest go idle again and stay open while the server stops.
  for (int i = 0; i < kConnections; ++i) {
    if (fds[i] < 0) {
      continue;
    }
    // Even-numbered connections still open go to openAtStop_, to be closed only after TearDown has
    // stopped the server; the odd ones are closed now.
    if (i % 2 == 0) {
      openAtStop_.push_back(fds[i]);
    } else {
      close(fds[i]);
    }
  }
  // A fresh connection is served after all that.
  EXPECT_EQ(exchange("GET /sized?n=2 HTTP/1.1\r\nHost: a\r\n\r\n").body, "xx");
}

TEST_F(Http1Test, PipelinedRequestsAnswerInOrder) {
  int fd = testsupport::Connect(port_);
  // One write carries a Content-Length body, a chunked body and a GET, so each body must be read
  // exactly to its end before the next head is parsed from the same bytes.
  testsupport::SendAll(fd,
                       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nonePOST /echo "
                       "HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
                       "GET /sized?n=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string buf;
  HttpReply r;
  ASSERT_TRUE(testsupport::ReadReply(fd, buf, r));
  EXPECT_EQ(r.body, "one");
  ASSERT_TRUE(testsupport::ReadReply(fd, buf, r));
  EXPECT_EQ(r.body, "two");
  ASSERT_TRUE(testsupport::ReadReply(fd, buf, r));
  EXPECT_EQ(r.body, "x");
  close(fd);
}

TEST_F(Http1Test, UnreadBodyIsDiscardedOnlyWhenSmall) {
  int fd = testsupport::Connect(port_);
  std::string small(1024, 'b');
  // The handler never reads its 1024-byte body, which the server discards; the connection stays
  // open (no Connection field) and the pipelined GET is answered.
  testsupport::SendAll(fd, "POST /sized?n=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 1024\r\n\r\n" +
                               small + "GET /sized?n=2 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string buf;
  HttpReply r;
  ASSERT_TRUE(testsupport::ReadReply(fd, buf, r));
  EXPECT_FALSE(r.Has("Connection"));
  ASSERT_TRUE(testsupport::ReadReply(fd, buf, r));
  EXPECT_EQ(r.body, "xx");
  close(fd);

  fd = testsupport::Connect(port_);
  // The 307200-byte body is declared but never sent, and the server closes instead of discarding
  // it.
  testsupport::SendAll(fd, "POST /sized?n=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 307200\r\n\r\n");
  buf.clear();
  ASSERT_TRUE(testsupport::ReadReply(fd, buf, r));
  EXPECT_EQ(r.Get("Connection"), "close");
  close(fd);
}

TEST_F(Http1Test, ExpectContinue) {
  int fd = testsupport::Connect(port_);
  testsupport::SendAll(
      fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string got;
  char tmp[256];
  // The interim reply is sent when echo starts reading the body, and must arrive alone before the
  // body is sent.
  ssize_t n = recv(fd, tmp, sizeof tmp, 0);
  ASSERT_GT(n, 0);
  got.assign(tmp, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  testsupport::SendAll(fd, "hello");
  std::string buf;
  HttpReply r;
  ASSERT_TRUE(testsupport::ReadReply(fd, buf, r));
  EXPECT_EQ(r.body, "hello");
  close(fd);

  // A handler that never reads the body sends no interim reply and closes afterwards.
  std::string out = raw(
      "POST /sized?n=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(out.find("100 Continue"), std::string::npos);
  EXPECT_NE(out.find("Connection: close"), std::string::npos);

  // An Expect value other than 100-continue is refused with 417 and the connection closed.
  out = raw("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: magic\r\n\r\nhello");
  EXPECT_EQ(out.rfind("HTTP/1.1 417 Expectation Failed\r\n", 0), 0u);
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
}

TEST_F(Http1Test, RoutingAndRedirects) {
  struct Case {
    std::string request;
    int status;
    std::string location;  // for 301
    std::string handler;   // for 200
  };
  // Duplicate slashes and dot segments redirect with 301 to the cleaned path, keeping the query
  // and percent-escapes such as %20. %73 decodes to "s" and matches without a redirect, but %2F is
  // not a separator and the request falls to "/". "/api/services/" also falls to "/", so that
  // pattern matches only the exact path. The method does not affect routing. CONNECT and
  // absolute-form targets redirect to "/".
  const std::vector<Case> cases = {
      {"GET //api///services HTTP/1.1\r\nHost: a\r\n\r\n", 301, "/api/services", ""},
      {"GET /api/services/../services/add?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 301,
       "/api/services/add?x=1", ""},
      {"GET /a%20b//c HTTP/1.1\r\nHost: a\r\n\r\n", 301, "/a%20b/c", ""},
      {"GET /api/%73ervices HTTP/1.1\r\nHost: a\r\n\r\n", 200, "", "services"},
      {"GET /api%2Fservices HTTP/1.1\r\nHost: a\r\n\r\n", 200, "", "root"},
      {"GET /api/services/ HTTP/1.1\r\nHost: a\r\n\r\n", 200, "", "root"},
      {"DELETE /api/services HTTP/1.1\r\nHost: a\r\n\r\n", 200, "", "services"},
      {"GET /api HTTP/1.1\r\nHost: a\r\n\r\n", 200, "", "root"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 301, "/", ""},
      {"GET http://example.com HTTP/1.1\r\nHost: a\r\n\r\n", 301, "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    HttpReply r = exchange(c.request);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r.Get("Location"), c.location);
      // Only GET redirects carry the HTML link body and its Content-Type.
      if (c.request.starts_with("GET")) {
        EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
      } else {
        EXPECT_FALSE(r.Has("Content-Type"));
        EXPECT_EQ(r.body, "");
      }
    } else {
      EXPECT_EQ(r.Get("X-Handler"), c.handler);
    }
  }
  // A POST redirect reads no body and has neither a body nor a Content-Type.
  HttpReply r = exchange("POST /api/./services HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Get("Location"), "/api/services");
  EXPECT_FALSE(r.Has("Content-Type"));
  EXPECT_EQ(r.body, "");
}

TEST_F(Http1Test, AsteriskTarget) {
  // OPTIONS * gets an empty 200, while "*" with any other method, including the HTTP/2 preface,
  // gets 400 and a close.
  HttpReply r = exchange("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Length"), "0");
  r = exchange("GET * HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Get("Connection"), "close");
  // The HTTP/2 preface on a plain connection reads as "PRI * HTTP/2.0".
  std::string out = raw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
}

TEST_F(Http1Test, FailedHandlerClosesWithoutReplyAndServingGoesOn) {
  // A handler that throws gets no reply at all, and the next connection is still served.
  EXPECT_EQ(raw("GET /fail HTTP/1.1\r\nHost: a\r\n\r\n"), "");
  EXPECT_EQ(exchange("GET /sized?n=1 HTTP/1.1\r\nHost: a\r\n\r\n").status, 200);
}

TEST_F(Http1Test, ClientClosingMidBodyReportsUnexpectedEof) {
  int fd = testsupport::Connect(port_);
  testsupport::SendAll(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  // SHUT_WR sends FIN after 3 of the 10 declared bytes but keeps the read side open, so echo's
  // reply with the ReadAll error can still arrive.
  shutdown(fd, SHUT_WR);
  std::string buf;
  HttpReply r;
  ASSERT_TRUE(testsupport::ReadReply(fd, buf, r));
  EXPECT_EQ(r.body, "error: unexpected EOF");
  close(fd);
}

} // namespace
