/*
 * Compacts the buffer before each read whenever the used prefix is the whole buffer or at least
 * half of it, then reads up to 64 KiB onto the end. This keeps memory bounded while Data() always
 * holds the unused tail.
 */
#include "formdata/body_buffer.h"

#include <span>

namespace formdata {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

} // namespace

asio::awaitable<bool> BodyBuffer::Fill(std::error_code& ec) {
  ec.clear();
  if (eof_) {
    co_return false;
  }
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= buf_.size() / 2)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kReadSize);
  std::size_t n = co_await body_.Read(std::span<char>(buf_.data() + old, kReadSize), ec);
  // Shrinks back to the bytes actually read even when ec is set, so partial data stays in Data().
  buf_.resize(old + n);
  if (ec) {
    co_return false;
  }
  if (n == 0) {
    eof_ = true;
    co_return false;
  }
  co_return true;
}

} // namespace formdata
