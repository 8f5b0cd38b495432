#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "server/stream.h"

namespace server {

/// A TLS connection: OpenSSL driven directly on the non-blocking socket, with Asio only to
/// wait for readiness. OpenSSL releases its record buffers while the connection is idle.
class TlsStream final : public Stream {
public:
  TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx);
  ~TlsStream() override;

  /// Runs the server side of the handshake. On failure returns false with the reason:
  /// "EOF" when the client closed, else the TLS library's description.
  asio::awaitable<bool> Handshake(std::string& reason);
  /// The application protocol chosen through ALPN ("h2", "http/1.1"), empty for none.
  std::string_view Alpn() const;

  asio::awaitable<std::error_code> WaitReadable() override;
  std::size_t ReadSome(std::span<char> buf, std::error_code& ec) override;
  asio::awaitable<std::error_code> Write(std::span<const std::string_view> parts,
                                         bool more) override;
  asio::awaitable<std::error_code> SendFile(int fd, std::uint64_t offset,
                                            std::uint64_t length) override;
  void ShutdownSend() override;
  void Close() override;

private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  enum class Want { Nothing, Read, Write };

  asio::awaitable<std::error_code> waitFor(Want want);
  // Writes `len` bytes at `data` once; returns the count written, or 0 with `ec` set
  // (would_block with `want_` saying what to wait for).
  std::size_t writeOnce(const char* data, std::size_t len, std::error_code& ec);
  std::error_code failure(int sslError, int ret);
  void sendCloseNotify();

  asio::ip::tcp::socket socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  Want readWants_ = Want::Read;  // what the last read that would block waited for
  Want writeWants_ = Want::Write;
  bool established_ = false;
  bool broken_ = false;   // a fatal error: no close_notify may follow
  bool writing_ = false;  // a write waits to be retried
  bool shutdownSent_ = false;
};

} // namespace server
