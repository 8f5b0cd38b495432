/*
 * Writes timestamped log entries to standard error. The prefix and line feed are built before the
 * lock is taken, so the mutex covers only the write loop.
 */
#include "server/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace server {

void Log(std::string_view text) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string entry;
  entry.reserve(n + text.size() + 1);
  entry.append(prefix, n);
  entry.append(text);
  if (entry.back() != '\n') {
    entry.push_back('\n');
  }
  std::lock_guard lock(mu);
  const char* p = entry.data();
  std::size_t left = entry.size();
  // A write may take fewer bytes than asked, so the loop continues from where it stopped. An
  // interrupted call is retried; any other error drops the rest of the entry.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

} // namespace server
