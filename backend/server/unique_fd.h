#pragma once

#include <unistd.h>

#include <utility>

namespace server {

/// Sole owner of a file descriptor: closes it when destroyed, unless released first.
/// A negative value means none.
class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }

  /// Gives up ownership without closing; the caller closes the descriptor.
  int Release() { return std::exchange(fd_, -1); }

  /// Closes the descriptor held, if any, and takes `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

private:
  int fd_;
};

} // namespace server
