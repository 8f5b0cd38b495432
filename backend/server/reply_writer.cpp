/*
 * Buffers and sends one reply. ReplyWriter holds written bytes until they would exceed
 * bufferSize_; at that point, or at WriteFile or Finish, sendHead picks the status and fills Date,
 * Content-Type and, for a final head, Content-Length. It then hands head and buffered bytes to the
 * ReplySink, and later bytes go out through SendBody and SendFile. The first failure is stored in
 * failed_, and Write and WriteFile return it without sending again.
 */
#include <execinfo.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/handler.h"
#include "server/http_date.h"
#include "server/sniff.h"

namespace server {

namespace {

class BodyCategoryImpl : public std::error_category {
public:
  const char* name() const noexcept override { return "body"; }
  std::string message(int ev) const override {
    switch (static_cast<BodyErrc>(ev)) {
    case BodyErrc::UnexpectedEof:
      return "unexpected EOF";
    case BodyErrc::MalformedChunked:
      return "malformed chunked encoding";
    case BodyErrc::Closed:
      return "http: invalid Read on closed Body";
    case BodyErrc::StreamReset:
      return "stream reset";
    }
    return "body error";
  }
};

// Statuses whose replies never carry a body (RFC 9110 6.4.1).
bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

} // namespace

const std::error_category& BodyCategory() {
  static const BodyCategoryImpl category;
  return category;
}

asio::awaitable<std::string> ReadAll(RequestBody& body, std::error_code& ec) {
  std::string out;
  // Reads 16 KiB at a time until Read returns 0 or sets ec. The bytes read so far are returned in
  // either case.
  char chunk[16384];
  for (;;) {
    std::size_t n = co_await body.Read(std::span<char>(chunk, sizeof chunk), ec);
    if (ec || n == 0) {
      co_return out;
    }
    out.append(chunk, n);
  }
}

RequestAborted::RequestAborted(const std::string& message) : std::runtime_error(message) {
  // Records up to 64 return addresses where the exception is built; Trace turns them into text
  // only when asked.
  frames_.resize(64);
  int n = backtrace(frames_.data(), static_cast<int>(frames_.size()));
  frames_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string RequestAborted::Trace() const {
  std::string out;
  if (frames_.empty()) {
    return out;
  }
  char** symbols = backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
  if (symbols == nullptr) {
    return out;
  }
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    out += "\t";
    out += symbols[i];
    out += "\n";
  }
  std::free(symbols);
  return out;
}

ReplyWriter::ReplyWriter(ReplySink& sink, std::size_t bufferSize, bool headRequest)
    : sink_(sink), bufferSize_(bufferSize), head_(headRequest) {}

void ReplyWriter::WriteHeader(int status) {
  // Only the first status counts, and none counts once the head has gone out.
  if (status_ == 0 && !headSent_) {
    status_ = status;
  }
}

asio::awaitable<std::error_code> ReplyWriter::sendHead(std::string_view extra, bool last) {
  if (status_ == 0) {
    status_ = 200;
  }
  headSent_ = true;
  if (!fields_.Has("Date")) {
    fields_.Set("Date", CurrentHttpDate());
  }
  std::string_view body = buffer_;
  std::string joined;
  // The buffered bytes come first, followed by the bytes whose arrival overflowed the buffer.
  if (!extra.empty()) {
    if (buffer_.empty()) {
      body = extra;
    } else {
      joined = buffer_;
      joined.append(extra);
      body = joined;
    }
  }
  if (!bodyAllowed(status_)) {
    // A 304 or 204 keeps its fields but never gets a body or a length of ours.
    body = {};
    last = true;
  } else {
    if (!body.empty() && !fields_.Has("Content-Type")) {
      fields_.Set("Content-Type", SniffContentType(body));
    }
    // Only a final head knows the full size, since written_ then holds the whole body: writes of 2
    // and 3 bytes give "Content-Length: 5". This also holds for HEAD requests, whose bytes are
    // counted and then dropped.
    if (last && !fields_.Has("Content-Length") && !fields_.Has("Transfer-Encoding")) {
      fields_.Set("Content-Length", std::to_string(written_));
    }
  }
  if (head_) {
    body = {};
  }
  std::error_code ec = co_await sink_.SendHead(status_, fields_, body, last);
  buffer_.clear();
  co_return ec;
}

asio::awaitable<std::error_code> ReplyWriter::Write(std::string_view data) {
  if (failed_) {
    co_return failed_;
  }
  if (data.empty()) {
    co_return std::error_code{};
  }
  written_ += data.size();
  if (!headSent_) {
    // With bufferSize_ 4096, writes of 3000 and 1000 bytes stay buffered. A further 200 bytes
    // makes 4200, so the head goes out with all 4200 bytes and no Content-Length of ours.
    if (buffer_.size() + data.size() <= bufferSize_) {
      buffer_.append(data);
      co_return std::error_code{};
    }
    failed_ = co_await sendHead(data, false);
    co_return failed_;
  }
  // A HEAD request or a status without a body swallows later bytes, though they were already
  // counted in written_.
  if (head_ || !bodyAllowed(status_)) {
    co_return std::error_code{};
  }
  if (!buffer_.empty()) {
    std::string pending;
    pending.swap(buffer_);
    failed_ = co_await sink_.SendBody(pending, false);
    if (failed_) {
      co_return failed_;
    }
  }
  failed_ = co_await sink_.SendBody(data, false);
  co_return failed_;
}

asio::awaitable<std::error_code> ReplyWriter::WriteFile(int fd, std::uint64_t offset,
                                                        std::uint64_t length) {
  if (failed_) {
    co_return failed_;
  }
  if (length == 0) {
    co_return std::error_code{};
  }
  written_ += length;
  if (head_) {
    // For HEAD no file bytes are sent. The head goes out early only if the length would have
    // overflowed the buffer; otherwise Finish sends it with the full length.
    if (!headSent_ && buffer_.size() + length > bufferSize_) {
      failed_ = co_await sendHead({}, false);
    }
    co_return failed_;
  }
  if (!headSent_) {
    failed_ = co_await sendHead({}, false);
  } else if (!buffer_.empty()) {
    std::string pending;
    pending.swap(buffer_);
    failed_ = co_await sink_.SendBody(pending, false);
  }
  if (failed_ || !bodyAllowed(status_)) {
    co_return failed_;
  }
  failed_ = co_await sink_.SendFile(fd, offset, length);
  co_return failed_;
}

asio::awaitable<std::error_code> ReplyWriter::Finish() {
  // A repeated Finish sends nothing and returns the stored error.
  if (finished_) {
    co_return failed_;
  }
  finished_ = true;
  if (!headSent_) {
    co_return co_await sendHead({}, true);
  }
  if (failed_) {
    co_return failed_;
  }
  std::string pending;
  pending.swap(buffer_);
  // SendBody is still called with nothing, so the final frame that ends the reply goes out.
  if (head_ || !bodyAllowed(status_)) {
    pending.clear();
  }
  failed_ = co_await sink_.SendBody(pending, true);
  co_return failed_;
}

} // namespace server
