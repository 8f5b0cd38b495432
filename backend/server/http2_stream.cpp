/*
 * Holds one HTTP/2 request's body input and reply output, connecting the nghttp2 callbacks on the
 * session side with a handler coroutine on the other. Incoming DATA is appended to in_ and handed
 * out by Read, which gives flow-control credit back to nghttp2 only as bytes are read. Reply bytes
 * queue in out_, or come from a file through pread, and nghttp2 pulls them through readCallback
 * and produce. produce defers the stream when it has nothing to give, and resume restarts it.
 * wake_ wakes the handler when input arrives, output drains, a file finishes or the stream closes.
 * The link's writerWake prompts the session writer to send.
 */
#include "server/http2_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace server {

namespace {

// A handler's write waits while more than this much of its reply is queued.
constexpr std::size_t kMaxQueued = 65536;

// The error a handler gets once its stream can no longer send.
std::error_code streamGone() { return BodyErrc::StreamReset; }

// Fields that belong to one HTTP/1 connection and have no place in HTTP/2.
bool connectionSpecific(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") ||
         EqualFold(name, "Proxy-Connection") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Upgrade");
}

// ASCII only: "Content-Type" becomes "content-type", as HTTP/2 field names must be lowercase.
std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return out;
}

// The entry points into the strings' own storage, so they must stay unchanged while the entry is
// in use.
nghttp2_nv makeNv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

} // namespace

Http2Stream::Http2Stream(Http2Link& link, std::int32_t id, const asio::any_io_executor& ex)
    : link_(link), id_(id), wake_(ex) {
  request_.protoMajor = 2;
  request_.protoMinor = 0;
  // The handler reads the request body through this stream's Read.
  request_.body = this;
}

Http2Stream::~Http2Stream() = default;

void Http2Stream::ReceiveData(const std::uint8_t* data, std::size_t len) {
  // Once nobody will read the body, the bytes are dropped but still credited back to the window,
  // so the client does not stall.
  if (handlerDone_ || closed_) {
    nghttp2_session_consume(link_.session, id_, len);
    return;
  }
  // When everything buffered has been read, the buffer is reset and filled again from its start.
  if (inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
  in_.append(reinterpret_cast<const char*>(data), len);
  wake_.Notify();
}

void Http2Stream::ReceiveEnd() {
  inEnded_ = true;
  wake_.Notify();
}

void Http2Stream::Closed() {
  closed_ = true;
  std::size_t unread = in_.size() - inPos_;
  if (unread > 0 && !link_.closed) {
    // The stream's own window is gone with it; the connection's must get the bytes back.
    nghttp2_session_consume_connection(link_.session, unread);
  }
  std::string().swap(in_);
  inPos_ = 0;
  std::string().swap(out_);
  outPos_ = 0;
  fileFd_ = -1;
  wake_.Notify();
}

void Http2Stream::HandlerDone() {
  handlerDone_ = true;
  std::size_t unread = in_.size() - inPos_;
  // Returns the stream window credit for bytes the handler never read, then frees the buffer.
  if (unread > 0 && !gone()) {
    nghttp2_session_consume(link_.session, id_, unread);
    link_.writerWake->Notify();
  }
  std::string().swap(in_);
  inPos_ = 0;
}

void Http2Stream::Reset(std::uint32_t errorCode) {
  if (gone()) {
    return;
  }
  // Queued output and any pending file are dropped, so nothing more is produced for this stream.
  out_.clear();
  outPos_ = 0;
  fileFd_ = -1;
  fileLeft_ = 0;
  nghttp2_submit_rst_stream(link_.session, NGHTTP2_FLAG_NONE, id_, errorCode);
  link_.writerWake->Notify();
}

asio::awaitable<std::size_t> Http2Stream::Read(std::span<char> buf, std::error_code& ec) {
  ec.clear();
  if (buf.empty()) {
    co_return 0;
  }
  if (handlerDone_) {
    ec = BodyErrc::Closed;
    co_return 0;
  }
  for (;;) {
    if (inPos_ < in_.size()) {
      std::size_t n = std::min(buf.size(), in_.size() - inPos_);
      std::memcpy(buf.data(), in_.data() + inPos_, n);
      inPos_ += n;
      if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
      } else if (inPos_ >= 65536 && inPos_ * 2 >= in_.size()) {
        in_.erase(0, inPos_);
        inPos_ = 0;
      }
      if (!gone()) {
        // Reading makes room: the client may send as much again.
        nghttp2_session_consume(link_.session, id_, n);
        link_.writerWake->Notify();
      }
      co_return n;
    }
    // Body finished and fully read: returning 0 with no error signals the end of the body.
    if (inEnded_) {
      co_return 0;
    }
    if (gone()) {
      ec = BodyErrc::StreamReset;
      co_return 0;
    }
    co_await wake_.Wait();
  }
}

// Restarts a stream whose produce returned DEFERRED, then wakes the writer to pull the new data.
void Http2Stream::resume() {
  if (deferred_ && !gone()) {
    deferred_ = false;
    nghttp2_session_resume_data(link_.session, id_);
  }
  link_.writerWake->Notify();
}

asio::awaitable<std::error_code> Http2Stream::waitForRoom() {
  // The handler is held back while more than 64 KiB are queued. produce wakes it once the queue
  // drops to that limit.
  while (!gone() && queued() > kMaxQueued) {
    co_await wake_.Wait();
  }
  co_return gone() ? streamGone() : std::error_code{};
}

asio::awaitable<std::error_code> Http2Stream::SendHead(int status, Fields& fields,
                                                       std::string_view body, bool last) {
  if (gone()) {
    co_return streamGone();
  }
  // All names are built before any nv entry is made, and reserve prevents reallocation, so the
  // pointers taken by makeNv stay valid. Both passes skip the same fields in the same order, so
  // next pairs each name with its value.
  std::vector<std::string> names;
  names.reserve(fields.All().size() + 1);
  names.push_back(":status");
  std::string statusText = std::to_string(status);
  for (const auto& [name, value] : fields.All()) {
    if (!connectionSpecific(name)) {
      names.push_back(lowerCase(name));
    }
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(names.size());
  nva.push_back(makeNv(names[0], statusText));
  std::size_t next = 1;
  for (const auto& [name, value] : fields.All()) {
    if (!connectionSpecific(name)) {
      nva.push_back(makeNv(names[next++], value));
    }
  }
  out_.append(body);
  outEnded_ = last;
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = &Http2Stream::readCallback;
  // A final head with no body is sent without a data provider, so the HEADERS frame itself ends
  // the stream.
  const bool headersOnly = last && out_.empty();
  int rv = nghttp2_submit_response(link_.session, id_, nva.data(), nva.size(),
                                   headersOnly ? nullptr : &provider);
  if (rv != 0) {
    co_return std::make_error_code(std::errc::protocol_error);
  }
  link_.writerWake->Notify();
  if (last) {
    co_return std::error_code{};
  }
  co_return co_await waitForRoom();
}

asio::awaitable<std::error_code> Http2Stream::SendBody(std::string_view data, bool last) {
  if (gone()) {
    co_return streamGone();
  }
  out_.append(data);
  if (last) {
    outEnded_ = true;
  }
  resume();
  if (last) {
    co_return std::error_code{};
  }
  co_return co_await waitForRoom();
}

asio::awaitable<std::error_code> Http2Stream::SendFile(int fd, std::uint64_t offset,
                                                       std::uint64_t length) {
  if (gone()) {
    co_return streamGone();
  }
  // The handler waits until produce has read the whole range or the stream is gone.
  fileFd_ = fd;
  fileOffset_ = offset;
  fileLeft_ = length;
  fileError_.clear();
  resume();
  // The file is read as DATA frames are pulled; the caller's descriptor must stay open
  // until then.
  while (!gone() && fileLeft_ > 0) {
    co_await wake_.Wait();
  }
  fileFd_ = -1;
  if (fileError_) {
    co_return fileError_;
  }
  // Bytes still left here mean the stream went away before the file was sent.
  co_return fileLeft_ > 0 ? streamGone() : std::error_code{};
}

ssize_t Http2Stream::readCallback(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                  std::size_t length, std::uint32_t* dataFlags,
                                  nghttp2_data_source* source, void*) {
  return static_cast<Http2Stream*>(source->ptr)->produce(buf, length, dataFlags);
}

ssize_t Http2Stream::produce(std::uint8_t* buf, std::size_t length, std::uint32_t* dataFlags) {
  std::size_t n = 0;
  // Queued bytes are sent first; the file is read only once out_ is empty.
  if (queued() > 0) {
    n = std::min(length, queued());
    std::memcpy(buf, out_.data() + outPos_, n);
    outPos_ += n;
    if (outPos_ == out_.size()) {
      out_.clear();
      outPos_ = 0;
    }
    if (queued() <= kMaxQueued) {
      wake_.Notify();
    }
  } else if (fileLeft_ > 0 && fileFd_ >= 0) {
    // Reads at most what the frame can hold and what is left of the file.
    std::size_t want = length < fileLeft_ ? length : static_cast<std::size_t>(fileLeft_);
    ssize_t got;
    do {
      got = ::pread(fileFd_, buf, want, static_cast<off_t>(fileOffset_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      // Unreadable, or shorter than announced: the reply cannot be completed.
      fileError_ = got < 0 ? std::error_code(errno, std::system_category())
                           : std::make_error_code(std::errc::io_error);
      fileLeft_ = 0;
      wake_.Notify();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    n = static_cast<std::size_t>(got);
    fileOffset_ += n;
    fileLeft_ -= n;
    if (fileLeft_ == 0) {
      wake_.Notify();
    }
  }
  // END_STREAM is set only after the last byte, and only once the handler has marked its output as
  // ended.
  if (queued() == 0 && fileLeft_ == 0 && outEnded_) {
    *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    // With nothing to send yet, nghttp2 parks the stream until resume.
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

} // namespace server
