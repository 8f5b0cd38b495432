/*
 * Creates, on its first call, the two-thread pool that runs blocking work.
 */
#include "server/blocking.h"

namespace server {

asio::thread_pool& BlockingPool() {
  static asio::thread_pool pool(2);
  return pool;
}

} // namespace server
