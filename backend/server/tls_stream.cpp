/*
 * Runs TLS over a non-blocking TCP socket by calling OpenSSL directly, using Asio only to wait
 * until the socket is readable or writable. Each OpenSSL call that reports WANT_READ or WANT_WRITE
 * records which way to wait, and the caller awaits that before retrying. readWants_ and
 * writeWants_ keep the two directions apart. failure() maps OpenSSL errors to error codes, folds
 * clean and abrupt closes into EndOfStream, and marks fatal cases broken so no close_notify
 * follows. Handshake must succeed before the stream is read, written or asked for Alpn.
 */
#include "server/tls_stream.h"

#include <unistd.h>

#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "server/sys_error.h"

namespace server {

namespace {

// as_tuple makes awaited waits return their error code instead of throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// One TLS record's worth of plaintext.
constexpr std::size_t kChunk = 16384;

// Small writes are gathered here so that they leave as one record. Shared by the
// connections of one I/O thread: a write that has to wait refills it before retrying.
char* chunkBuffer() {
  // Allocated once per thread and never freed before the thread ends. Connections on that thread
  // share it, so none may rely on its contents across a co_await.
  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
  return buf.get();
}

bool unexpectedEof(unsigned long e) {
  // A peer that drops TCP without sending close_notify is reported with this reason; it is treated
  // as end of stream, not as a protocol error.
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Reads the whole range into `buf` (the caller has checked that the file holds it).
bool preadAll(int fd, char* buf, std::size_t len, std::uint64_t offset, std::error_code& ec) {
  std::size_t got = 0;
  while (got < len) {
    // pread leaves the file position alone, so any range can be re-read later, as SendFile does
    // after a wait.
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ec = {errno, std::system_category()};
      return false;
    }
    if (n == 0) {
      // The file is shorter than announced: the reply cannot be completed.
      ec = std::make_error_code(std::errc::io_error);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
  boost::system::error_code ignored;
  // Non-blocking mode makes SSL calls return WANT_* instead of stalling the I/O thread. Errors
  // from these two calls are ignored.
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  // If SSL_new failed, ssl_ stays null and Handshake reports it.
  if (ssl_) {
    SSL_set_fd(ssl_.get(), socket_.native_handle());
    SSL_set_accept_state(ssl_.get());
  }
}

TlsStream::~TlsStream() { Close(); }

asio::awaitable<std::error_code> TlsStream::waitFor(Want want) {
  auto type = want == Want::Write ? asio::ip::tcp::socket::wait_write
                                  : asio::ip::tcp::socket::wait_read;
  auto [ec] = co_await socket_.async_wait(type, kAwait);
  co_return ec;
}

std::error_code TlsStream::failure(int sslError, int ret) {
  broken_ = true;
  // ZERO_RETURN is an orderly close_notify, so the stream is not marked broken and our own
  // close_notify may still be sent.
  if (sslError == SSL_ERROR_ZERO_RETURN) {
    broken_ = false;  // a clean close_notify from the peer
    return EndOfStream();
  }
  if (sslError == SSL_ERROR_SYSCALL) {
    int err = errno;
    ERR_clear_error();
    // A return of 0, or no errno, means TCP ended without a TLS close. errno is saved before
    // ERR_clear_error runs.
    if (ret == 0 || err == 0) {
      return EndOfStream();
    }
    return {err, std::system_category()};
  }
  // The error is peeked so it can be checked, then the queue is emptied so the next SSL_get_error
  // sees only its own errors.
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  if (unexpectedEof(e)) {
    return EndOfStream();
  }
  return std::make_error_code(std::errc::protocol_error);
}

asio::awaitable<bool> TlsStream::Handshake(std::string& reason) {
  if (!ssl_) {
    reason = "cannot create the TLS connection";
    co_return false;
  }
  for (;;) {
    // SSL_get_error reads the thread's error queue, so the queue must be empty before each call.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
      established_ = true;
      co_return true;
    }
    int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      std::error_code ec = co_await waitFor(err == SSL_ERROR_WANT_READ ? Want::Read : Want::Write);
      if (ec) {
        reason = ec.message();
        broken_ = true;
        co_return false;
      }
      continue;
    }
    // Captured before failure() clears the queue and before errno can change.
    unsigned long e = ERR_peek_error();
    int sysErr = errno;
    std::error_code ec = failure(err, r);
    // Set again because failure() clears it for a clean close_notify; even a handshake that ended
    // that way leaves the stream unusable.
    broken_ = true;
    if (ec == EndOfStream()) {
      reason = "EOF";
    } else if (err == SSL_ERROR_SYSCALL) {
      reason = SystemErrorText(sysErr);
    } else {
      const char* text = e != 0 ? ERR_reason_error_string(e) : nullptr;
      reason = text != nullptr ? text : "handshake failure";
    }
    co_return false;
  }
}

std::string_view TlsStream::Alpn() const {
  const unsigned char* data = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &data, &len);
  return {reinterpret_cast<const char*>(data), len};
}

asio::awaitable<std::error_code> TlsStream::WaitReadable() {
  // Bytes OpenSSL has already decrypted would not wake a socket wait, so readiness is reported at
  // once.
  if (SSL_pending(ssl_.get()) > 0) {
    co_return std::error_code{};
  }
  // A read that last blocked on WANT_WRITE waits here for the socket to be writable.
  co_return co_await waitFor(readWants_);
}

std::size_t TlsStream::ReadSome(std::span<char> buf, std::error_code& ec) {
  if (broken_) {
    ec = EndOfStream();
    return 0;
  }
  ERR_clear_error();
  std::size_t n = 0;
  int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
  if (r == 1) {
    ec.clear();
    // Reset after a success so the next WaitReadable waits for input.
    readWants_ = Want::Read;
    return n;
  }
  int err = SSL_get_error(ssl_.get(), r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    readWants_ = err == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
    ec = std::make_error_code(std::errc::operation_would_block);
    return 0;
  }
  ec = failure(err, r);
  return 0;
}

std::size_t TlsStream::writeOnce(const char* data, std::size_t len, std::error_code& ec) {
  ERR_clear_error();
  std::size_t n = 0;
  int r = SSL_write_ex(ssl_.get(), data, len, &n);
  if (r == 1) {
    ec.clear();
    return n;
  }
  int err = SSL_get_error(ssl_.get(), r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    writeWants_ = err == SSL_ERROR_WANT_READ ? Want::Read : Want::Write;
    ec = std::make_error_code(std::errc::operation_would_block);
    return 0;
  }
  ec = failure(err, r);
  if (ec == EndOfStream()) {
    // A peer close during a write is reported as broken_pipe, so callers see that the write
    // failed.
    ec = std::make_error_code(std::errc::broken_pipe);
  }
  return 0;
}

asio::awaitable<std::error_code> TlsStream::Write(std::span<const std::string_view> parts,
                                                  bool more) {
  if (broken_) {
    co_return std::make_error_code(std::errc::broken_pipe);
  }
  std::size_t part = 0;
  std::size_t offset = 0;  // within parts[part]
  for (;;) {
    // Skips finished and empty parts. For example, parts {"", "ab"} start at part 1.
    while (part < parts.size() && offset == parts[part].size()) {
      ++part;
      offset = 0;
    }
    if (part == parts.size()) {
      co_return std::error_code{};
    }
    // A long part goes out from where it is; short ones are gathered into one record. A
    // retry after waiting gathers the same bytes again, as OpenSSL requires.
    const char* data;
    std::size_t len;
    // Example: with 20000 bytes left in the current part, the part goes to OpenSSL as it is, and a
    // partial write may take only some of it. With 100 bytes left, that part and the following
    // ones are copied until 16384 bytes are gathered.
    if (parts[part].size() - offset >= kChunk) {
      data = parts[part].data() + offset;
      len = parts[part].size() - offset;
    } else {
      char* buf = chunkBuffer();
      len = 0;
      std::size_t p = part;
      std::size_t o = offset;
      // Copies starting at (p, o) and leaves part and offset unchanged, so a retry gathers the
      // same bytes again.
      while (p < parts.size() && len < kChunk) {
        std::size_t take = std::min(kChunk - len, parts[p].size() - o);
        std::copy_n(parts[p].data() + o, take, buf + len);
        len += take;
        o += take;
        if (o == parts[p].size()) {
          ++p;
          o = 0;
        }
      }
      data = buf;
    }
    std::error_code ec;
    std::size_t n = writeOnce(data, len, ec);
    if (ec == std::errc::operation_would_block) {
      // While this is set, sendCloseNotify sends nothing, because a write is waiting to be
      // retried.
      writing_ = true;
      ec = co_await waitFor(writeWants_);
      writing_ = false;
      if (ec) {
        co_return ec;
      }
      continue;
    }
    if (ec) {
      co_return ec;
    }
    // Advance over the `n` bytes written.
    while (n > 0) {
      std::size_t take = std::min(n, parts[part].size() - offset);
      offset += take;
      n -= take;
      if (offset == parts[part].size() && n > 0) {
        ++part;
        offset = 0;
      }
    }
  }
}

asio::awaitable<std::error_code> TlsStream::SendFile(int fd, std::uint64_t offset,
                                                     std::uint64_t length) {
  if (broken_) {
    co_return std::make_error_code(std::errc::broken_pipe);
  }
  while (length > 0) {
    // Example: a length of 40000 is sent as chunks of 16384, 16384 and 7232 bytes.
    std::size_t chunk = length < kChunk ? static_cast<std::size_t>(length) : kChunk;
    std::error_code ec;
    char* buf = chunkBuffer();
    if (!preadAll(fd, buf, chunk, offset, ec)) {
      co_return ec;
    }
    std::size_t done = 0;
    while (done < chunk) {
      std::size_t n = writeOnce(buf + done, chunk - done, ec);
      if (ec == std::errc::operation_would_block) {
        writing_ = true;
        ec = co_await waitFor(writeWants_);
        writing_ = false;
        // Another connection of this thread may have used the buffer meanwhile.
        if (ec || !preadAll(fd, buf + done, chunk - done, offset + done, ec)) {
          co_return ec;
        }
        continue;
      }
      if (ec) {
        co_return ec;
      }
      // Partial writes advance `done`; the chunk is finished once all of it has been accepted.
      done += n;
    }
    offset += chunk;
    length -= chunk;
  }
  co_return std::error_code{};
}

void TlsStream::sendCloseNotify() {
  // No close_notify is sent before the handshake, after a fatal error, while a write waits, a
  // second time, or on a closed socket.
  if (!established_ || broken_ || writing_ || shutdownSent_ || !socket_.is_open()) {
    return;
  }
  shutdownSent_ = true;
  ERR_clear_error();
  // If the socket does not take the close_notify now, it is not retried, because shutdownSent_ is
  // already set.
  SSL_shutdown(ssl_.get());  // non-blocking: sends close_notify if the socket takes it
  ERR_clear_error();
}

void TlsStream::ShutdownSend() { sendCloseNotify(); }

void TlsStream::Close() {
  sendCloseNotify();
  boost::system::error_code ignored;
  // Close also runs from the destructor, so a stream that is dropped still attempts its
  // close_notify before the socket closes.
  socket_.close(ignored);
}

} // namespace server
