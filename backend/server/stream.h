#pragma once

// A connection's byte stream as the HTTP code sees it: plain TCP or TLS underneath.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

namespace server {

namespace asio = boost::asio;

/// The peer closed its side of the connection.
const std::error_code& EndOfStream();

/// What an idle connection keeps while it waits, without a coroutine, for its next bytes.
class Parked {
public:
  virtual ~Parked() = default;
  /// Runs on the connection's executor once bytes can be read (`ec` clear) or the wait
  /// failed.
  virtual void Resume(const asio::any_io_executor& ex, std::error_code ec) = 0;
};

class Stream {
public:
  virtual ~Stream() = default;
  /// Waits until bytes can be read or the peer closed; returns at once when bytes are
  /// already buffered.
  virtual asio::awaitable<std::error_code> WaitReadable() = 0;
  /// Reads what can be read without waiting. Returns 0 and `would_block` when nothing is
  /// there, 0 and `eof` when the peer closed.
  virtual std::size_t ReadSome(std::span<char> buf, std::error_code& ec) = 0;
  /// Writes all of `parts`, in order. `more` hints that further output follows at once.
  virtual asio::awaitable<std::error_code> Write(std::span<const std::string_view> parts,
                                                 bool more) = 0;
  /// Writes `length` bytes of file `fd` from `offset`.
  virtual asio::awaitable<std::error_code> SendFile(int fd, std::uint64_t offset,
                                                    std::uint64_t length) = 0;
  /// Pushes out output held back by an earlier `more` hint.
  virtual void Flush() {}
  /// Ends the sending side (the peer reads end of stream); reading goes on.
  virtual void ShutdownSend() = 0;
  /// Closes the connection.
  virtual void Close() = 0;

  /// Whether `Park` can wait for this stream: only when no read bytes sit buffered inside.
  virtual bool CanPark() const { return false; }
  /// Waits for readability holding nothing but `parked` (which owns this stream), then
  /// resumes it. Only for streams whose `CanPark` is true.
  virtual void Park(std::unique_ptr<Parked> parked) {
    parked->Resume({}, std::make_error_code(std::errc::operation_not_supported));
  }

  /// Reads at least one byte, waiting as needed. Returns 0 with `eof` at the end.
  asio::awaitable<std::size_t> Read(std::span<char> buf, std::error_code& ec);
};

} // namespace server
