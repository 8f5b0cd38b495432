#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

namespace asio = boost::asio;

/// Serves one accepted connection until it closes. `remoteAddr` is "ip:port".
using ConnectionHandler =
    std::function<asio::awaitable<void>(asio::ip::tcp::socket socket, std::string remoteAddr)>;

/// Parses a listening address "host:port" and resolves it to one endpoint: an empty host is
/// every local address, an IPv6 address goes in square brackets, a host name resolves to its
/// first IPv4 address (else its first address); the port is a number, empty (0), or a
/// service name. Returns false with the reason when the address cannot be used.
bool ResolveListenAddress(std::string_view address, asio::ip::tcp::endpoint& out,
                          std::string& error);

/// The event loops, the listening socket and the accept loop. One I/O thread per core, each
/// with its own event loop; accepted connections are handed to the loops in turn.
class Server {
public:
  Server();
  ~Server();

  /// Opens the listening socket on `address`. Returns false with the reason on failure.
  bool Listen(std::string_view address, std::string& error);
  /// Closes the listening socket (used when serving cannot start).
  void CloseListener();
  /// The port the socket listens on.
  unsigned short Port() const;

  /// Runs the accept loop in the calling thread, handing each connection to `handler`.
  /// Returns only when accepting fails for good, with the reason.
  std::string Serve(ConnectionHandler handler);
  /// Makes a running `Serve` return (tests).
  void StopForTest();

private:
  asio::awaitable<void> acceptLoop(ConnectionHandler handler);

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::string failure_;
};

} // namespace server
