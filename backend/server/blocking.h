#pragma once

// Runs work that blocks (a write that waits for the disk) away from the I/O threads, so the
// other connections of an I/O thread are not held up while it waits.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace server {

namespace asio = boost::asio;

/// The threads that run blocking work.
asio::thread_pool& BlockingPool();

/// Runs `f` on the blocking pool and resumes the caller on its own executor with the result,
/// or with the exception `f` threw.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> RunBlocking(F f) {
  using Result = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      BlockingPool().get_executor(),
      [f = std::move(f)]() mutable -> asio::awaitable<Result> { co_return f(); },
      asio::use_awaitable);
}

} // namespace server
