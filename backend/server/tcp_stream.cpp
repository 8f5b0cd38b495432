#include "server/tcp_stream.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

namespace server {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::error_code lastError() { return {errno, std::system_category()}; }

} // namespace

const std::error_code& EndOfStream() {
  class Category : public std::error_category {
  public:
    const char* name() const noexcept override { return "stream"; }
    std::string message(int) const override { return "EOF"; }
  };
  static const Category category;
  static const std::error_code eof(1, category);
  return eof;
}

// Reads first and waits for readiness only when nothing is there. Asio's async_read_some
// would save the failed receive, but its speculative receive completes later through the
// queue, so a per-thread read buffer could be overwritten by another connection's read
// before this one looks at it.
asio::awaitable<std::size_t> Stream::Read(std::span<char> buf, std::error_code& ec) {
  for (;;) {
    std::size_t n = ReadSome(buf, ec);
    if (ec != std::errc::operation_would_block) {
      co_return n;
    }
    ec = co_await WaitReadable();
    if (ec) {
      co_return 0;
    }
  }
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

TcpStream::~TcpStream() { Close(); }

asio::awaitable<std::error_code> TcpStream::WaitReadable() {
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kAwait);
  co_return ec;
}

std::size_t TcpStream::ReadSome(std::span<char> buf, std::error_code& ec) {
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
    if (n > 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = EndOfStream();
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = std::make_error_code(std::errc::operation_would_block);
    } else {
      ec = lastError();
    }
    return 0;
  }
}

// After a failed send: waits until the socket can take more when it was only full (or the
// call was interrupted), else returns the error.
asio::awaitable<std::error_code> TcpStream::afterSendError(int err) {
  if (err == EINTR) {
    co_return std::error_code{};
  }
  if (err != EAGAIN && err != EWOULDBLOCK) {
    co_return std::error_code(err, std::system_category());
  }
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, kAwait);
  co_return ec;
}

asio::awaitable<std::error_code> TcpStream::Write(std::span<const std::string_view> parts,
                                                  bool more) {
  constexpr std::size_t kMaxIov = 16;
  iovec iov[kMaxIov];
  std::size_t count = 0;
  for (auto p : parts) {
    if (!p.empty() && count < kMaxIov) {
      iov[count].iov_base = const_cast<char*>(p.data());
      iov[count].iov_len = p.size();
      ++count;
    }
  }
  corked_ = more;
  std::size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      std::error_code ec = co_await afterSendError(errno);
      if (ec) {
        co_return ec;
      }
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> TcpStream::SendFile(int fd, std::uint64_t offset,
                                                     std::uint64_t length) {
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    std::size_t chunk = length > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(length);
    ssize_t n = ::sendfile(socket_.native_handle(), fd, &off, chunk);
    if (n < 0) {
      std::error_code ec = co_await afterSendError(errno);
      if (ec) {
        co_return ec;
      }
      continue;
    }
    if (n == 0) {
      // The file is shorter than announced: the reply cannot be completed.
      co_return std::make_error_code(std::errc::io_error);
    }
    length -= static_cast<std::uint64_t>(n);
  }
  corked_ = false;
  co_return std::error_code{};
}

// The wait's handler owns the parked connection, which owns this stream: a wait that never
// completes (the loop shutting down) frees them all with its handler.
void TcpStream::Park(std::unique_ptr<Parked> parked) {
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = this, p = std::move(parked)](const boost::system::error_code& ec) {
                       p->Resume(self->socket_.get_executor(), ec);
                     });
}

void TcpStream::Flush() {
  if (corked_) {
    // Setting TCP_NODELAY pushes out frames held back by MSG_MORE.
    int one = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    corked_ = false;
  }
}

void TcpStream::ShutdownSend() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpStream::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

std::string FormatAddress(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

} // namespace server
