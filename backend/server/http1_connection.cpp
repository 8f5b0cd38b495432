#include "server/http1_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

#include "server/dispatch.h"
#include "server/http1_parser.h"
#include "server/status_text.h"

namespace server {

namespace {

constexpr std::size_t kReplyBufferSize = 2048;
constexpr std::uint64_t kMaxUnreadBody = 262144;
constexpr std::size_t kOptionsBodyLimit = 4096;
constexpr std::size_t kScratchSize = 65536;
constexpr std::size_t kOutputHoldBack = 16384;

// Each I/O thread reads into one scratch buffer, so an idle connection holds no read buffer.
char* scratch() {
  thread_local std::unique_ptr<char[]> buf(new char[kScratchSize]);
  return buf.get();
}

std::string hexSize(std::size_t n) {
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, n, 16);
  std::string out(buf, res.ptr);
  out += "\r\n";
  return out;
}

bool hasCloseToken(std::string_view value) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view tok = value.substr(0, comma);
    while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) {
      tok.remove_prefix(1);
    }
    while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) {
      tok.remove_suffix(1);
    }
    if (EqualFold(tok, "close")) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    value.remove_prefix(comma + 1);
  }
  return false;
}

class Connection;

// The request body of the request in progress on an HTTP/1 connection.
class Http1Body final : public RequestBody {
public:
  explicit Http1Body(Connection& c) : conn_(c) {}
  asio::awaitable<std::size_t> Read(std::span<char> buf, std::error_code& ec) override;

private:
  Connection& conn_;
};

class Connection final : public ReplySink {
public:
  Connection(Stream& s, std::string addr, const Router& router, std::string initial)
      : stream_(s), addr_(std::move(addr)), router_(router), in_(std::move(initial)),
        mayPark_(s.CanPark()) {}

  /// Serves requests until the connection ends (false), or until it is idle between
  /// requests with nothing buffered and its stream can park it (true).
  asio::awaitable<bool> Run();
  std::string TakeAddress() { return std::move(addr_); }
  asio::awaitable<std::size_t> ReadBody(std::span<char> buf, std::error_code& ec);

  // ReplySink
  asio::awaitable<std::error_code> SendHead(int status, Fields& fields, std::string_view body,
                                            bool last) override;
  asio::awaitable<std::error_code> SendBody(std::string_view data, bool last) override;
  asio::awaitable<std::error_code> SendFile(int fd, std::uint64_t offset,
                                            std::uint64_t length) override;

private:
  std::string_view input() const { return std::string_view(in_).substr(pos_); }
  void consume(std::size_t n) {
    pos_ += n;
    if (pos_ >= in_.size()) {
      in_.clear();
      pos_ = 0;
    }
  }
  asio::awaitable<bool> fill(std::error_code& ec);
  asio::awaitable<std::size_t> readChunked(std::span<char> buf, std::error_code& ec);
  asio::awaitable<std::size_t> readPayload(std::span<char> buf, std::uint64_t limit,
                                           std::error_code& ec);
  asio::awaitable<void> settleBody();
  asio::awaitable<void> refuse(Refusal r);
  asio::awaitable<bool> serveOne(Request& req);
  asio::awaitable<std::error_code> queue(std::string_view data, bool last);
  asio::awaitable<std::error_code> flush(bool more);

  Stream& stream_;
  std::string addr_;
  const Router& router_;
  std::string in_;  // bytes received and not yet consumed, from `pos_` on
  std::size_t pos_ = 0;
  std::string out_;  // reply bytes held back until the reply ends or enough gather
  bool mayPark_;

  // The request in progress.
  ParsedHead head_;
  bool http11_ = true;
  bool isHead_ = false;
  std::uint64_t lengthLeft_ = 0;
  std::uint64_t chunkLeft_ = 0;
  bool chunkCrlfDue_ = false;
  bool bodyDone_ = false;
  bool bodyClosed_ = false;
  bool continueSent_ = false;
  bool chunkedReply_ = false;
  bool closeAfter_ = false;
};

asio::awaitable<std::size_t> Http1Body::Read(std::span<char> buf, std::error_code& ec) {
  return conn_.ReadBody(buf, ec);
}

asio::awaitable<bool> Connection::fill(std::error_code& ec) {
  char* buf = scratch();
  std::size_t n = co_await stream_.Read(std::span<char>(buf, kScratchSize), ec);
  if (ec) {
    co_return false;
  }
  if (pos_ > 0) {
    in_.erase(0, pos_);
    pos_ = 0;
  }
  in_.append(buf, n);
  co_return true;
}

asio::awaitable<std::size_t> Connection::ReadBody(std::span<char> buf, std::error_code& ec) {
  ec.clear();
  if (bodyDone_ || buf.empty()) {
    co_return 0;
  }
  if (bodyClosed_) {
    ec = BodyErrc::Closed;
    co_return 0;
  }
  if (head_.expectContinue && !continueSent_) {
    continueSent_ = true;
    const std::string_view parts1[] = {"HTTP/1.1 100 Continue\r\n\r\n"};
    ec = co_await stream_.Write(parts1, false);
    if (ec) {
      co_return 0;
    }
  }
  if (head_.framing == BodyFraming::Chunked) {
    std::size_t n = co_await readChunked(buf, ec);
    co_return n;
  }
  if (lengthLeft_ == 0) {
    bodyDone_ = true;
    co_return 0;
  }
  std::size_t got = co_await readPayload(buf, lengthLeft_, ec);
  if (ec) {
    co_return 0;
  }
  lengthLeft_ -= got;
  if (lengthLeft_ == 0) {
    bodyDone_ = true;
  }
  co_return got;
}

// Reads up to `limit` body bytes into `buf`: first what is already buffered, else from the
// stream. The peer closing here cuts the body short.
asio::awaitable<std::size_t> Connection::readPayload(std::span<char> buf, std::uint64_t limit,
                                                     std::error_code& ec) {
  std::size_t want = buf.size() < limit ? buf.size() : static_cast<std::size_t>(limit);
  if (!input().empty()) {
    std::size_t got = std::min(want, input().size());
    std::memcpy(buf.data(), input().data(), got);
    consume(got);
    co_return got;
  }
  std::size_t got = co_await stream_.Read(buf.first(want), ec);
  if (ec == EndOfStream()) {
    ec = BodyErrc::UnexpectedEof;
  }
  co_return ec ? 0 : got;
}

asio::awaitable<std::size_t> Connection::readChunked(std::span<char> buf, std::error_code& ec) {
  auto more = [&]() -> asio::awaitable<bool> {
    bool ok = co_await fill(ec);
    if (!ok && ec == EndOfStream()) {
      ec = BodyErrc::UnexpectedEof;
    }
    co_return ok;
  };
  while (chunkLeft_ == 0) {
    if (chunkCrlfDue_) {
      while (input().size() < 2 && !(input().size() == 1 && input()[0] == '\n')) {
        bool ok = co_await more();
        if (!ok) {
          co_return 0;
        }
      }
      if (input()[0] == '\n') {
        consume(1);
      } else if (input().substr(0, 2) == "\r\n") {
        consume(2);
      } else {
        ec = BodyErrc::MalformedChunked;
        co_return 0;
      }
      chunkCrlfDue_ = false;
    }
    std::uint64_t size = 0;
    long lineLen = ParseChunkSizeLine(input(), size);
    while (lineLen == 0) {
      bool ok = co_await more();
      if (!ok) {
        co_return 0;
      }
      lineLen = ParseChunkSizeLine(input(), size);
    }
    if (lineLen < 0) {
      ec = BodyErrc::MalformedChunked;
      co_return 0;
    }
    consume(static_cast<std::size_t>(lineLen));
    if (size == 0) {
      // Trailer fields, ignored, up to the empty line.
      for (;;) {
        auto nl = input().find('\n');
        while (nl == std::string_view::npos) {
          if (input().size() > kMaxHeaderBytes) {
            ec = BodyErrc::MalformedChunked;
            co_return 0;
          }
          bool ok = co_await more();
          if (!ok) {
            co_return 0;
          }
          nl = input().find('\n');
        }
        std::string_view line = input().substr(0, nl);
        consume(nl + 1);
        if (line.empty() || line == "\r") {
          break;
        }
      }
      bodyDone_ = true;
      co_return 0;
    }
    chunkLeft_ = size;
    chunkCrlfDue_ = true;
  }
  std::size_t got = co_await readPayload(buf, chunkLeft_, ec);
  if (ec) {
    co_return 0;
  }
  chunkLeft_ -= got;
  co_return got;
}

// Called as the reply's head goes out: reads and discards a small unread body so the
// connection can carry the next request, or gives up on it and closes after the reply.
asio::awaitable<void> Connection::settleBody() {
  if (bodyDone_ || bodyClosed_ || head_.framing == BodyFraming::None) {
    bodyClosed_ = true;
    co_return;
  }
  if (head_.expectContinue && !continueSent_) {
    // The client waits for our go-ahead before sending the body: it never comes.
    closeAfter_ = true;
    bodyClosed_ = true;
    co_return;
  }
  if (head_.framing == BodyFraming::Length && lengthLeft_ >= kMaxUnreadBody) {
    closeAfter_ = true;
    bodyClosed_ = true;
    co_return;
  }
  std::uint64_t discarded = 0;
  char* buf = scratch();
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await ReadBody(std::span<char>(buf, kScratchSize), ec);
    if (ec) {
      closeAfter_ = true;
      break;
    }
    if (n == 0) {
      break;
    }
    discarded += n;
    if (discarded > kMaxUnreadBody) {
      closeAfter_ = true;
      break;
    }
  }
  bodyClosed_ = true;
}

asio::awaitable<std::error_code> Connection::SendHead(int status, Fields& fields,
                                                      std::string_view body, bool last) {
  co_await settleBody();
  const bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
  const bool hasLength = fields.Has("Content-Length");
  chunkedReply_ = false;
  if (!last && !hasLength && bodyAllowed && !isHead_) {
    if (http11_) {
      fields.Set("Transfer-Encoding", "chunked");
      chunkedReply_ = true;
    } else {
      closeAfter_ = true;
    }
  }
  if (!http11_ && !hasLength && !fields.Has("Content-Length")) {
    closeAfter_ = true;
  }
  if (hasCloseToken(fields.Get("Connection"))) {
    closeAfter_ = true;
  }
  if (closeAfter_) {
    if (http11_) {
      fields.Set("Connection", "close");
    } else {
      fields.Del("Connection");
    }
  } else if (!http11_) {
    fields.Set("Connection", "keep-alive");
  }

  out_.reserve(512 + (chunkedReply_ ? 0 : body.size()));
  out_ += "HTTP/1.1 ";
  char code[8];
  auto res = std::to_chars(code, code + sizeof code, status);
  out_.append(code, res.ptr);
  out_ += ' ';
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out_ += "status code ";
    out_.append(code, res.ptr);
  } else {
    out_ += text;
  }
  out_ += "\r\n";
  for (const auto& [name, value] : fields.All()) {
    out_ += name;
    out_ += ": ";
    out_ += value;
    out_ += "\r\n";
  }
  out_ += "\r\n";
  co_return co_await queue(body, last);
}

// Adds body bytes (framed as a chunk when the reply is chunked) to the reply's output.
// Output is held back until the reply ends or enough has gathered, so that a whole small
// reply, terminating chunk included, leaves in one system call.
asio::awaitable<std::error_code> Connection::queue(std::string_view data, bool last) {
  std::string size;
  std::string_view trailer;
  if (chunkedReply_ && !data.empty()) {
    size = hexSize(data.size());
    trailer = last ? "\r\n0\r\n\r\n" : "\r\n";
  } else if (chunkedReply_ && last) {
    trailer = "0\r\n\r\n";
  }
  if (out_.size() + data.size() <= kOutputHoldBack) {
    out_ += size;
    out_ += data;
    out_ += trailer;
    if (!last && out_.size() < kOutputHoldBack) {
      co_return std::error_code{};
    }
    co_return co_await flush(!last);
  }
  // Large writes go out directly, after what was held back.
  const std::string_view parts[] = {out_, size, data, trailer};
  std::error_code ec = co_await stream_.Write(parts, !last);
  out_.clear();
  co_return ec;
}

asio::awaitable<std::error_code> Connection::flush(bool more) {
  if (out_.empty()) {
    if (!more) {
      stream_.Flush();
    }
    co_return std::error_code{};
  }
  const std::string_view parts[] = {out_};
  std::error_code ec = co_await stream_.Write(parts, more);
  out_.clear();
  co_return ec;
}

asio::awaitable<std::error_code> Connection::SendBody(std::string_view data, bool last) {
  if (isHead_) {
    data = {};
  }
  co_return co_await queue(data, last);
}

asio::awaitable<std::error_code> Connection::SendFile(int fd, std::uint64_t offset,
                                                      std::uint64_t length) {
  if (chunkedReply_) {
    out_ += hexSize(static_cast<std::size_t>(length));
  }
  std::error_code ec = co_await flush(true);
  if (!ec) {
    ec = co_await stream_.SendFile(fd, offset, length);
  }
  if (!ec && chunkedReply_) {
    out_ += "\r\n";
  }
  co_return ec;
}

asio::awaitable<void> Connection::refuse(Refusal r) {
  std::string reply = RefusalReply(r);
  const std::string_view parts8[] = {reply};
  co_await stream_.Write(parts8, false);
  if (r == Refusal::HeaderTooLarge) {
    // Let the client read the reply before the connection goes away under its upload.
    stream_.ShutdownSend();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Handles one parsed request. Returns true when the connection may carry another.
asio::awaitable<bool> Connection::serveOne(Request& req) {
  req.remoteAddr = addr_;
  http11_ = req.protoMajor > 1 || req.protoMinor >= 1;
  isHead_ = req.method == "HEAD";
  lengthLeft_ = head_.contentLength;
  chunkLeft_ = 0;
  chunkCrlfDue_ = false;
  bodyDone_ = head_.framing == BodyFraming::None;
  bodyClosed_ = false;
  continueSent_ = false;
  chunkedReply_ = false;
  closeAfter_ = head_.closeRequested;

  Http1Body body(*this);
  req.body = &body;
  ReplyWriter w(*this, kReplyBufferSize, isHead_);

  if (head_.expectOther) {
    closeAfter_ = true;
    bodyClosed_ = true;
    w.WriteHeader(417);
    co_await w.Finish();
    co_return false;
  }

  Router::Decision d = router_.Route(req);
  if (d.kind == Router::Decision::Kind::OptionsStar) {
    std::size_t total = 0;
    char* buf = scratch();
    while (total <= kOptionsBodyLimit) {
      std::error_code ec;
      std::size_t n = co_await ReadBody(
          std::span<char>(buf, kOptionsBodyLimit + 1 - total), ec);
      if (ec || n == 0) {
        break;
      }
      total += n;
    }
    if (total > kOptionsBodyLimit || !bodyDone_) {
      closeAfter_ = true;
      bodyClosed_ = true;
    }
  } else if (d.kind == Router::Decision::Kind::BadStar) {
    closeAfter_ = true;
  }
  DispatchResult result = co_await Dispatch(d, w, req, "http", addr_);
  if (result == DispatchResult::HandlerFailed) {
    // What sits in the reply buffer is dropped; what was already handed to the
    // connection goes out before it closes.
    w.Discard();
    co_await flush(false);
    co_return false;
  }
  std::error_code ec = co_await w.Finish();
  co_return !ec && !closeAfter_;
}

asio::awaitable<bool> Connection::Run() {
  for (;;) {
    Request req;
    head_ = ParsedHead{};
    Refusal refusal = Refusal::None;
    ParseStatus st = ParseStatus::NeedMore;
    if (!input().empty()) {
      st = ParseRequestHead(input(), req, head_, refusal);
      if (st == ParseStatus::Done) {
        consume(head_.headLength);
      }
    }
    while (st == ParseStatus::NeedMore) {
      std::error_code ec;
      char* buf = scratch();
      std::size_t n = 0;
      for (;;) {
        n = stream_.ReadSome(std::span<char>(buf, kScratchSize), ec);
        if (ec != std::errc::operation_would_block) {
          break;
        }
        if (mayPark_ && in_.empty()) {
          co_return true;  // idle between requests: park instead of holding frames
        }
        // A connection that waits keeps no buffers.
        if (in_.empty() && in_.capacity() > 64) {
          std::string().swap(in_);
        }
        if (out_.capacity() > 0) {
          std::string().swap(out_);
        }
        ec = co_await stream_.WaitReadable();
        if (ec) {
          break;
        }
      }
      if (ec) {
        co_return false;  // closed or failed before a whole request arrived: no reply
      }
      if (input().empty()) {
        // The usual case: the whole head came in one read; parse it where it landed.
        std::string_view data(buf, n);
        st = ParseRequestHead(data, req, head_, refusal);
        if (st == ParseStatus::Done) {
          in_.assign(data.substr(head_.headLength));
          pos_ = 0;
        } else {
          in_.assign(data);
          pos_ = 0;
        }
      } else {
        if (pos_ > 0) {
          in_.erase(0, pos_);
          pos_ = 0;
        }
        in_.append(buf, n);
        st = ParseRequestHead(input(), req, head_, refusal);
        if (st == ParseStatus::Done) {
          consume(head_.headLength);
        }
      }
    }
    if (st == ParseStatus::Refused) {
      co_await refuse(refusal);
      co_return false;
    }
    bool keep = co_await serveOne(req);
    if (!keep) {
      co_return false;
    }
  }
}

} // namespace

namespace {

// An idle keep-alive connection: its stream, its peer's address and the router, and no
// coroutine frames, read buffer or request state until the next request's bytes arrive.
class ParkedHttp1 final : public Parked {
public:
  ParkedHttp1(std::unique_ptr<Stream> stream, std::string remoteAddr, const Router& router)
      : stream_(std::move(stream)), addr_(std::move(remoteAddr)), router_(router) {}

  void Resume(const asio::any_io_executor& ex, std::error_code ec) override {
    if (ec) {
      stream_->Close();
      return;
    }
    asio::co_spawn(ex, ServeHttp1(std::move(stream_), std::move(addr_), router_),
                   asio::detached);
  }

private:
  std::unique_ptr<Stream> stream_;
  std::string addr_;
  const Router& router_;
};

} // namespace

asio::awaitable<void> ServeHttp1(std::unique_ptr<Stream> stream, std::string remoteAddr,
                                 const Router& router, std::string initial) {
  Connection conn(*stream, std::move(remoteAddr), router, std::move(initial));
  bool idle = co_await conn.Run();
  if (idle) {
    Stream& s = *stream;
    s.Park(std::make_unique<ParkedHttp1>(std::move(stream), conn.TakeAddress(), router));
    co_return;
  }
  stream->Close();
}

} // namespace server
