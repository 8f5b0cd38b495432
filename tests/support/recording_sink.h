#pragma once

// In-memory stand-ins for the protocol side of a request, so handlers can be tested
// without sockets.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <string>
#include <unistd.h>

#include "server/handler.h"

namespace testsupport {

namespace asio = boost::asio;

/// Records what a reply writer sends: status, fields, body (file ranges read back into
/// the body), and how the body was framed.
class RecordingSink : public server::ReplySink {
public:
  int status = 0;
  server::Fields fields;
  std::string body;
  bool headLast = false;  // the head went out as the whole reply
  bool ended = false;     // the body was ended
  int heads = 0;

  asio::awaitable<std::error_code> SendHead(int st, server::Fields& f, std::string_view b,
                                            bool last) override {
    ++heads;
    status = st;
    fields = f;
    body.append(b);
    headLast = last;
    ended = last;
    co_return std::error_code{};
  }
  asio::awaitable<std::error_code> SendBody(std::string_view data, bool last) override {
    body.append(data);
    ended = ended || last;
    co_return std::error_code{};
  }
  asio::awaitable<std::error_code> SendFile(int fd, std::uint64_t offset,
                                            std::uint64_t length) override {
    std::string chunk(length, '\0');
    ssize_t n = pread(fd, chunk.data(), length, static_cast<off_t>(offset));
    if (n < 0) {
      co_return std::error_code(errno, std::generic_category());
    }
    chunk.resize(static_cast<std::size_t>(n));
    body.append(chunk);
    co_return std::error_code{};
  }
};

/// A request body served from memory, `chunk` bytes per read at most.
class StringBody : public server::RequestBody {
public:
  explicit StringBody(std::string data, std::size_t chunk = 1 << 20)
      : data_(std::move(data)), chunk_(chunk) {}
  asio::awaitable<std::size_t> Read(std::span<char> buf, std::error_code& ec) override {
    ec.clear();
    std::size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }

private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

/// Runs `aw` to completion on a private io_context and returns its result; rethrows what
/// it throws.
template <typename T>
T Run(asio::awaitable<T> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run();
  return fut.get();
}
inline void Run(asio::awaitable<void> aw) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(aw), asio::use_future);
  ctx.run();
  fut.get();
}

/// A whole recorded reply of one handler call.
struct Reply {
  int status = 0;
  server::Fields fields;
  std::string body;
};

/// Calls `handler` on `req` through a reply writer over a recording sink, and finishes the
/// reply as the server would. The request gets an empty body unless it has one.
inline Reply Serve(const server::Handler& handler, server::Request& req,
                   std::size_t bufferSize = 2048) {
  RecordingSink sink;
  StringBody empty("");
  if (req.body == nullptr) {
    req.body = &empty;
  }
  server::ReplyWriter w(sink, bufferSize, req.method == "HEAD");
  Run([&]() -> asio::awaitable<void> {
    co_await handler(w, req);
    co_await w.Finish();
  }());
  if (req.body == &empty) {
    req.body = nullptr;
  }
  return Reply{sink.status, sink.fields, sink.body};
}

} // namespace testsupport
