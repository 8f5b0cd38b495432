#include "server/tls.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "server/http1_connection.h"
#include "server/http2_session.h"
#include "server/log.h"
#include "server/tls_context.h"
#include "server/tls_stream.h"

namespace server {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kPlainHttpReply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
// How a plain HTTP request begins, as far as the first five bytes tell.
constexpr std::string_view kPlainHttpStarts[] = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};

enum class Opening { Tls, PlainHttp, Closed };

// Looks at the client's first five bytes without taking them from the socket.
asio::awaitable<Opening> peekOpening(asio::ip::tcp::socket& socket) {
  char buf[5];
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kAwait);
    if (ec) {
      co_return Opening::Closed;
    }
    ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        continue;
      }
      co_return Opening::Tls;  // the handshake reports the failure
    }
    if (n == 0) {
      co_return Opening::Closed;
    }
    std::string_view got(buf, static_cast<std::size_t>(n));
    bool maybeHttp = false;
    for (std::string_view start : kPlainHttpStarts) {
      if (start.starts_with(got)) {
        maybeHttp = true;
      }
    }
    if (!maybeHttp) {
      co_return Opening::Tls;
    }
    if (got.size() == sizeof buf) {
      co_return Opening::PlainHttp;
    }
    // The socket stays readable while the first bytes wait unread: poll for the rest.
    asio::steady_timer timer(socket.get_executor(), std::chrono::milliseconds(10));
    co_await timer.async_wait(kAwait);
  }
}

// Answers a plain HTTP request unencrypted, then lets the connection go.
void refusePlainHttp(asio::ip::tcp::socket& socket) {
  int fd = socket.native_handle();
  ::send(fd, kPlainHttpReply.data(), kPlainHttpReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Take in what the client sent so that closing does not reset the connection under the reply.
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) {
      break;
    }
  }
  ::shutdown(fd, SHUT_WR);
}

asio::awaitable<void> serveTls(std::shared_ptr<SSL_CTX> ctx, const Router& router,
                               asio::ip::tcp::socket socket, std::string remoteAddr) {
  const std::string logPrefix = "http: TLS handshake error from " + remoteAddr + ": ";
  Opening opening = co_await peekOpening(socket);
  if (opening == Opening::Closed) {
    Log(logPrefix + "EOF");
    co_return;
  }
  if (opening == Opening::PlainHttp) {
    refusePlainHttp(socket);
    Log(logPrefix + "client sent an HTTP request to an HTTPS server");
    co_return;
  }
  auto stream = std::make_unique<TlsStream>(std::move(socket), ctx.get());
  std::string reason;
  bool ok = co_await stream->Handshake(reason);
  if (!ok) {
    Log(logPrefix + reason);
    co_return;
  }
  const bool http2 = stream->Alpn() == "h2";
  if (http2) {
    co_await ServeHttp2(std::move(stream), std::move(remoteAddr), router);
  } else {
    co_await ServeHttp1(std::move(stream), std::move(remoteAddr), router);
  }
}

} // namespace

ConnectionHandler MakeTlsConnectionHandler(const std::string& certFile, const std::string& keyFile,
                                           const Router& router, std::string& error) {
  SslCtxPtr ctx = MakeServerTlsContext(certFile, keyFile, error);
  if (!ctx) {
    return {};
  }
  // OpenSSL writes to the socket with write(2): a peer that went away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::shared_ptr<SSL_CTX> shared(ctx.release(), SSL_CTX_free);
  return [shared, &router](asio::ip::tcp::socket socket,
                           std::string remoteAddr) -> asio::awaitable<void> {
    return serveTls(shared, router, std::move(socket), std::move(remoteAddr));
  };
}

} // namespace server
