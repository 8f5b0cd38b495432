#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "server/handler.h"

namespace formdata {

namespace asio = boost::asio;

/// A request body read ahead into a buffer. The bytes taken from the body but not yet used
/// stay here, so a later reader of the same body starts exactly where an earlier one stopped.
class BodyBuffer {
public:
  explicit BodyBuffer(server::RequestBody& body) : body_(body) {}
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  /// The bytes read ahead and not yet used.
  std::string_view Data() const { return std::string_view(buf_).substr(pos_); }
  /// Marks the first `n` bytes of Data() as used.
  void Consume(std::size_t n) { pos_ += n; }
  /// Reads more of the body onto the end of Data(). Returns false at the end of the body, or
  /// on failure with `ec` set.
  asio::awaitable<bool> Fill(std::error_code& ec);
  /// True once the body has ended.
  bool AtEnd() const { return eof_; }

private:
  server::RequestBody& body_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

} // namespace formdata
