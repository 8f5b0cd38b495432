#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace asio = boost::asio;

/// Wakes the coroutines of one connection that wait for something to change. Single-threaded:
/// a waiter checks its condition, then waits; nothing runs in between, so no wake-up is lost.
class Http2Signal {
public:
  explicit Http2Signal(const asio::any_io_executor& ex)
      : timer_(ex, asio::steady_timer::time_point::max()) {}

  /// Suspends until the next Notify.
  asio::awaitable<void> Wait() {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  /// Resumes every waiter (later, from the event loop; never inside the caller).
  void Notify() { timer_.cancel(); }

private:
  asio::steady_timer timer_;
};

} // namespace server
