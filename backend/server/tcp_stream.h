#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "server/stream.h"

namespace server {

/// A plain TCP connection, driven with non-blocking system calls; Asio only waits for
/// readiness. File bodies go out with sendfile.
class TcpStream final : public Stream {
public:
  explicit TcpStream(asio::ip::tcp::socket socket);
  ~TcpStream() override;

  asio::awaitable<std::error_code> WaitReadable() override;
  std::size_t ReadSome(std::span<char> buf, std::error_code& ec) override;
  asio::awaitable<std::error_code> Write(std::span<const std::string_view> parts,
                                         bool more) override;
  asio::awaitable<std::error_code> SendFile(int fd, std::uint64_t offset,
                                            std::uint64_t length) override;
  void Flush() override;
  void ShutdownSend() override;
  void Close() override;
  bool CanPark() const override { return true; }
  void Park(std::unique_ptr<Parked> parked) override;

  asio::ip::tcp::socket& Socket() { return socket_; }

private:
  asio::awaitable<std::error_code> afterSendError(int err);

  asio::ip::tcp::socket socket_;
  bool corked_ = false;  // the last write was sent with MSG_MORE
};

/// "ip:port" of an endpoint, an IPv6 address in square brackets; IPv4 addresses mapped into
/// IPv6 are shown as IPv4.
std::string FormatAddress(const asio::ip::tcp::endpoint& ep);

} // namespace server
