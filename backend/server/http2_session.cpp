/*
 * Serves HTTP/2 on one connection by feeding received bytes into an nghttp2 server session and
 * sending out whatever it produces. Run submits the server settings, spawns writeLoop and
 * watchDeadlines, then runs readLoop itself. While readLoop is inside mem_recv, the nghttp2
 * callbacks create an Http2Stream for each request; once the header block is complete,
 * requestReady starts a handler coroutine, queues the stream in waiting_, or marks the connection
 * for termination. The coroutines coordinate through the dead_, readDone_ and writerDone_ flags
 * and two signals: writerWake_ tells the writer there may be output, and taskEnded_ tells Run that
 * a spawned coroutine has finished. Run returns only after the writer and every spawned task have
 * ended, because they all refer to this Session.
 */
#include "server/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "server/dispatch.h"
#include "server/http2_signal.h"
#include "server/http2_stream.h"
#include "server/log.h"

namespace server {

namespace {

using namespace std::chrono_literals;

// Also advertised to the client as MAX_CONCURRENT_STREAMS in Run.
constexpr std::size_t kMaxRunning = 250;   // handlers at once per connection
// Because requestReady compares with ">", up to 1001 requests can be queued; the next one that
// cannot start sets calm_.
constexpr std::size_t kMaxWaiting = 1000;  // requests queued behind them
constexpr std::size_t kReplyBufferSize = 4096;
constexpr std::uint32_t kMaxFrameSize = 1048576;
// Advertised to the client and enforced in onHeader, which uses the same accounting of name plus
// value plus 32 bytes per field.
constexpr std::uint32_t kMaxHeaderListSize = 1048576 + 320;
constexpr std::uint32_t kHeaderTableSize = 4096;
constexpr std::int32_t kWindowSize = 1048576;
constexpr auto kPrefaceTimeout = 10s;
constexpr auto kSettingsTimeout = 2s;
// The fixed HTTP/2 client preface. readLoop checks it byte by byte, so it may arrive split across
// several reads.
constexpr std::string_view kClientPreface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};
constexpr std::size_t kReadBufferSize = 65536;
constexpr std::size_t kWriteBatch = 65536;

// mem_recv consumes all it is given before returning, so the connections of one I/O thread
// can share one read buffer.
char* readBuffer() {
  // Allocated once per thread on first use and reused by every connection served on that thread.
  thread_local std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
  return buf.get();
}

// Deleters that let unique_ptr free nghttp2 objects through their matching nghttp2 free functions.
struct SessionDel {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksDel {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
struct OptionDel {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

// Accepts only ASCII digits, at most 18 of them, so the value stays below 10^18 and cannot
// overflow int64. For example, "0042" gives 42. An empty string, a sign, a space or 19 digits all
// give false, and the caller then leaves the length at -1.
bool parseContentLength(std::string_view v, std::int64_t& out) {
  if (v.empty() || v.size() > 18) {
    return false;
  }
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') {
      return false;
    }
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

// Lives on ServeHttp2's coroutine frame. Every nghttp2 callback receives this object as its
// userData and recovers it through of().
class Session {
public:
  Session(Stream& stream, std::string addr, const Router& router, asio::any_io_executor ex);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> Run();

private:
  enum class Phase { Preface, Settings, Running };

  static Session& of(void* userData) { return *static_cast<Session*>(userData); }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen,
                      std::uint8_t flags, void* userData);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData);
  static int onDataChunkRecv(nghttp2_session*, std::uint8_t flags, std::int32_t streamId,
                             const std::uint8_t* data, std::size_t len, void* userData);
  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode,
                           void* userData);

  Http2Stream* find(std::int32_t id);
  void requestReady(Http2Stream& st, bool endStream);
  void refuse(Http2Stream& st, std::uint32_t errorCode);
  void startHandler(Http2Stream& st);
  void startWaiting();
  asio::awaitable<void> runHandler(Http2Stream* st);
  asio::awaitable<void> serve(Http2Stream& st);
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> watchDeadlines();
  void spawn(asio::awaitable<void> task);
  // True when nghttp2 wants neither to read nor to write, which means the session has nothing left
  // to do.
  bool sessionOver() const {
    return !nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get());
  }

  Stream& stream_;
  std::string addr_;
  const Router& router_;
  asio::any_io_executor ex_;
  Http2Signal writerWake_;
  Http2Signal taskEnded_;
  Http2Link link_;
  // One timer serves both deadlines. readLoop moves its expiry when the preface completes, and the
  // first client SETTINGS frame cancels it.
  asio::steady_timer deadline_;
  // Owns each stream. An entry is erased only once the stream is closed and its handler is done,
  // whichever of the two happens last.
  std::unordered_map<std::int32_t, std::unique_ptr<Http2Stream>> streams_;
  // Stream ids waiting for a free handler slot, in arrival order. startWaiting skips ids that are
  // already gone.
  std::deque<std::int32_t> waiting_;
  std::size_t running_ = 0;  // handlers started and not yet ended
  std::size_t tasks_ = 0;    // coroutines that use this session
  Phase phase_ = Phase::Preface;
  // How many bytes of kClientPreface have matched so far.
  std::size_t prefaceSeen_ = 0;
  // The writer's batch of bytes taken from nghttp2_session_mem_send.
  std::string out_;
  bool readDone_ = false;
  bool writerDone_ = false;
  bool dead_ = false;  // the connection failed or was cut: nothing more goes out
  bool calm_ = false;  // too many requests wait: the connection is being closed
  // Last, so that it goes first: nghttp2 may still look at the streams while it is freed.
  std::unique_ptr<nghttp2_session, SessionDel> session_;
};

// If any nghttp2 allocation fails, session_ stays null and Run returns at once without serving.
Session::Session(Stream& stream, std::string addr, const Router& router,
                 asio::any_io_executor ex)
    : stream_(stream),
      addr_(std::move(addr)),
      router_(router),
      ex_(ex),
      writerWake_(ex),
      taskEnded_(ex),
      deadline_(ex) {
  nghttp2_session_callbacks* rawCallbacks = nullptr;
  nghttp2_option* rawOption = nullptr;
  if (nghttp2_session_callbacks_new(&rawCallbacks) != 0 || nghttp2_option_new(&rawOption) != 0) {
    nghttp2_session_callbacks_del(rawCallbacks);
    return;
  }
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDel> callbacks(rawCallbacks);
  std::unique_ptr<nghttp2_option, OptionDel> option(rawOption);
  nghttp2_session_callbacks_set_on_begin_headers_callback(rawCallbacks, &Session::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(rawCallbacks, &Session::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(rawCallbacks, &Session::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(rawCallbacks,
                                                            &Session::onDataChunkRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(rawCallbacks, &Session::onStreamClose);
  // Request bodies are released to the window only as handlers read them.
  nghttp2_option_set_no_auto_window_update(rawOption, 1);
  nghttp2_session* raw = nullptr;
  // The session gets this object as its user data. link_ gives each stream access to the session
  // and a way to wake the writer.
  if (nghttp2_session_server_new2(&raw, rawCallbacks, this, rawOption) == 0) {
    session_.reset(raw);
    link_.session = raw;
    link_.writerWake = &writerWake_;
  }
}

Http2Stream* Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Only request header blocks create a stream; trailers and other HEADERS leave streams_ alone.
int Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  Session& s = of(userData);
  std::int32_t id = frame->hd.stream_id;
  s.streams_[id] = std::make_unique<Http2Stream>(s.link_, id, s.ex_);
  return 0;
}

int Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen,
                      std::uint8_t, void* userData) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;  // trailers are not passed on
  }
  Http2Stream* st = of(userData).find(frame->hd.stream_id);
  if (st == nullptr) {
    return 0;
  }
  Http2Stream::PendingHead& head = st->Head();
  head.bytes += nameLen + valueLen + 32;
  if (head.bytes > kMaxHeaderListSize) {
    head.tooLarge = true;
  }
  if (head.tooLarge) {
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), nameLen);
  std::string_view v(reinterpret_cast<const char*>(value), valueLen);
  Request& req = st->Req();
  // Pseudo-headers return before fields.Add, so they never show up in the request's fields; only
  // :method, :path and :authority are kept.
  if (!n.empty() && n[0] == ':') {
    if (n == ":method") {
      req.method = v;
    } else if (n == ":path") {
      head.path = v;
    } else if (n == ":authority") {
      head.authority = v;
    }
    return 0;
  }
  req.fields.Add(n, v);
  return 0;
}

int Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  Session& s = of(userData);
  const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
  case NGHTTP2_SETTINGS:
    // The first non-ACK SETTINGS frame ends the handshake phase. Cancelling the deadline lets
    // watchDeadlines see Running and return.
    if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && s.phase_ != Phase::Running) {
      s.phase_ = Phase::Running;
      s.deadline_.cancel();
    }
    break;
  case NGHTTP2_HEADERS:
    if (Http2Stream* st = s.find(frame->hd.stream_id)) {
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        s.requestReady(*st, endStream);
      } else if (endStream) {
        st->ReceiveEnd();
      }
    }
    break;
  case NGHTTP2_DATA:
    if (endStream) {
      if (Http2Stream* st = s.find(frame->hd.stream_id)) {
        st->ReceiveEnd();
      }
    }
    break;
  default:
    break;
  }
  return 0;
}

int Session::onDataChunkRecv(nghttp2_session* session, std::uint8_t, std::int32_t streamId,
                             const std::uint8_t* data, std::size_t len, void* userData) {
  if (Http2Stream* st = of(userData).find(streamId)) {
    st->ReceiveData(data, len);
  } else {
    // Automatic window updates are off, so bytes for an untracked stream must still be consumed
    // here, or the connection window would shrink for good.
    nghttp2_session_consume(session, streamId, len);
  }
  return 0;
}

int Session::onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t,
                           void* userData) {
  Session& s = of(userData);
  Http2Stream* st = s.find(streamId);
  if (st == nullptr) {
    return 0;
  }
  st->Closed();
  // A handler that is still running holds a pointer to this stream, so runHandler erases it later
  // instead.
  if (st->IsHandlerDone()) {
    s.streams_.erase(streamId);
  }
  return 0;
}

// Marking the handler done lets onStreamClose erase the stream once nghttp2 closes it after the
// RST_STREAM.
void Session::refuse(Http2Stream& st, std::uint32_t errorCode) {
  st.HandlerDone();
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.Id(), errorCode);
}

// The request's header block is complete: build the request and run or queue its handler.
void Session::requestReady(Http2Stream& st, bool endStream) {
  Request& req = st.Req();
  Http2Stream::PendingHead& head = st.Head();
  if (endStream) {
    st.ReceiveEnd();
  }
  // The connection is about to be terminated, so new requests get no handler. HandlerDone lets
  // them be erased when they close.
  if (calm_) {
    st.HandlerDone();
    return;
  }
  if (head.tooLarge) {
    st.HandlerDone();
    // A bare 431 with only :status. The null data provider means the response carries no body. The
    // 7 is the length of ":status".
    const std::string status = "431";
    nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(status.data())), 7,
                  status.size(), NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_response(session_.get(), st.Id(), &nv, 1, nullptr);
    return;
  }
  req.remoteAddr = addr_;
  req.target = head.path;
  // "*" is kept as it is. Any other target is split at its first '?': "/a%20b?x=1" gives rawPath
  // "/a%20b", query "x=1" and a decoded path. A decoding failure resets the stream.
  if (head.path == "*") {
    req.rawPath = "*";
    req.path = "*";
  } else {
    auto q = head.path.find('?');
    req.rawPath = head.path.substr(0, q);
    if (q != std::string::npos) {
      req.query = head.path.substr(q + 1);
    }
    if (!PercentDecode(req.rawPath, req.path)) {
      refuse(st, NGHTTP2_PROTOCOL_ERROR);
      return;
    }
  }
  // :authority takes precedence; the host field is used only when :authority is absent or empty.
  req.host = !head.authority.empty() ? head.authority : std::string(req.fields.Get("host"));
  // Separate cookie fields are merged into one: "a=1" and "b=2" become "a=1; b=2".
  if (req.fields.Count("cookie") > 1) {
    std::string joined;
    for (std::string_view c : req.fields.Values("cookie")) {
      if (!joined.empty()) {
        joined += "; ";
      }
      joined += c;
    }
    req.fields.Set("cookie", joined);
  }
  // -1 means the length is unknown. END_STREAM on the headers means an empty body. Otherwise a
  // valid content-length is taken as is.
  req.contentLength = -1;
  if (endStream) {
    req.contentLength = 0;
  } else if (std::int64_t n = 0; parseContentLength(req.fields.Get("content-length"), n)) {
    req.contentLength = n;
  }

  if (running_ < kMaxRunning) {
    startHandler(st);
  } else if (waiting_.size() > kMaxWaiting) {
    // readLoop sees calm_ after mem_recv returns and terminates the session with
    // ENHANCE_YOUR_CALM.
    calm_ = true;
    st.HandlerDone();
  } else {
    waiting_.push_back(st.Id());
  }
}

// Counts every spawned coroutine. The completion handler drops the count and wakes Run, which
// waits for it to reach zero. Any exception from the task is discarded.
void Session::spawn(asio::awaitable<void> task) {
  ++tasks_;
  asio::co_spawn(ex_, std::move(task), [this](std::exception_ptr) {
    --tasks_;
    taskEnded_.Notify();
  });
}

void Session::startHandler(Http2Stream& st) {
  // running_ goes up at once, so later requests parsed in the same mem_recv call see the slot as
  // taken.
  ++running_;
  ++tasks_;  // held by the posted start until the task is spawned
  // Started from the event loop, never inside nghttp2: co_spawn runs the coroutine at once.
  asio::post(ex_, [this, p = &st] {
    spawn(runHandler(p));
    --tasks_;
  });
}

void Session::startWaiting() {
  // Stops once the connection is gone, because Run clears waiting_ after setting link_.closed.
  while (running_ < kMaxRunning && !waiting_.empty() && !link_.closed) {
    std::int32_t id = waiting_.front();
    waiting_.pop_front();
    Http2Stream* st = find(id);
    if (st == nullptr) {
      continue;
    }
    if (st->IsClosed()) {
      streams_.erase(id);  // reset by the client before its turn came
      continue;
    }
    startHandler(*st);
  }
}

// Routes and dispatches the request. If the handler failed, its buffered reply is dropped and the
// stream is reset with INTERNAL_ERROR; otherwise Finish sends whatever reply remains.
asio::awaitable<void> Session::serve(Http2Stream& st) {
  Request& req = st.Req();
  ReplyWriter w(st, kReplyBufferSize, req.method == "HEAD");
  Router::Decision d = router_.Route(req);
  DispatchResult result = co_await Dispatch(d, w, req, "http2", addr_);
  if (result == DispatchResult::HandlerFailed) {
    w.Discard();
    st.Reset(NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  co_await w.Finish();
}

asio::awaitable<void> Session::runHandler(Http2Stream* st) {
  co_await serve(*st);
  // HandlerDone returns the unread body bytes to the window. After that, the stream is erased here
  // if it is already closed, and by onStreamClose or Run otherwise.
  st->HandlerDone();
  --running_;
  if (st->IsClosed()) {
    streams_.erase(st->Id());
  }
  startWaiting();
  // Wakes the writer so it sends any window updates and reply frames the handler left behind.
  writerWake_.Notify();
}

asio::awaitable<void> Session::readLoop() {
  for (;;) {
    std::error_code ec = co_await stream_.WaitReadable();
    if (ec || dead_) {
      break;
    }
    char* buf = readBuffer();
    std::size_t n = stream_.ReadSome(std::span<char>(buf, kReadBufferSize), ec);
    // A readiness wake-up with nothing to read; wait again.
    if (ec == std::errc::operation_would_block) {
      continue;
    }
    if (ec) {
      break;  // the client closed or the connection failed
    }
    if (phase_ == Phase::Preface) {
      // For example, if the first read brings 10 bytes, they are compared with the first 10 bytes
      // of the preface. If the next read brings 100, only 14 are compared with the rest. Bytes
      // after the preface are not checked here, and the whole buffer still goes to mem_recv.
      std::size_t take = std::min(n, kClientPreface.size() - prefaceSeen_);
      if (std::string_view(buf, take) != kClientPreface.substr(prefaceSeen_, take)) {
        Log("http2: server: error reading preface from client " + addr_ +
            ": invalid client connection preface");
        break;
      }
      prefaceSeen_ += take;
      if (prefaceSeen_ == kClientPreface.size()) {
        phase_ = Phase::Settings;
        deadline_.expires_after(kSettingsTimeout);  // wakes watchDeadlines to wait anew
      }
    }
    ssize_t rv =
        nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(buf), n);
    if (rv < 0) {
      break;
    }
    // calm_ was set during this mem_recv. Clearing waiting_ means no queued request will be
    // started.
    if (calm_) {
      nghttp2_session_terminate_session(session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
      calm_ = false;
      waiting_.clear();
    }
    writerWake_.Notify();
    // The reader ends without setting dead_, so the writer can still flush what nghttp2 has
    // queued.
    if (!nghttp2_session_want_read(session_.get())) {
      co_return;  // the writer sends what is left, then the connection ends
    }
  }
  // Reached only on an error, an end of input, a bad preface or a deadline: dead_ stops the
  // writer.
  dead_ = true;
}

asio::awaitable<void> Session::writeLoop() {
  for (;;) {
    // Takes chunks from nghttp2 until about 64 KiB are batched or nothing more is pending; the
    // last chunk can overshoot the batch size. A send error marks the connection dead.
    while (!dead_ && out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        dead_ = true;
      } else if (n == 0) {
        break;
      } else {
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
    }
    if (dead_) {
      break;
    }
    if (!out_.empty()) {
      const std::string_view parts[] = {out_};
      std::error_code ec = co_await stream_.Write(parts, false);
      out_.clear();
      if (ec) {
        dead_ = true;
        break;
      }
      continue;
    }
    // Shrinks the buffer only after a large batch, so small replies keep reusing the same
    // allocation.
    if (out_.capacity() > 4096) {
      std::string().swap(out_);  // an idle connection keeps no write buffer
    }
    // readDone_ is set by Run once readLoop has returned. Either condition means no new output
    // will come.
    if (readDone_ || sessionOver()) {
      break;
    }
    co_await writerWake_.Wait();
  }
  std::string().swap(out_);
  writerDone_ = true;
  if (!readDone_) {
    stream_.Close();  // wakes the reader
  }
}

// The client's preface must come within 10 s of the handshake, its SETTINGS within 2 s after.
asio::awaitable<void> Session::watchDeadlines() {
  // async_wait returns both on real expiry and when the expiry is moved or cancelled; as_tuple
  // keeps that cancellation from throwing. The loop tells these cases apart by comparing the
  // current time with the expiry.
  deadline_.expires_after(kPrefaceTimeout);
  for (;;) {
    co_await deadline_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (phase_ == Phase::Running || readDone_) {
      co_return;
    }
    if (asio::steady_timer::clock_type::now() < deadline_.expiry()) {
      continue;  // the deadline moved
    }
    if (phase_ == Phase::Settings) {
      Log("timeout waiting for SETTINGS frames from " + addr_);
    }
    // Closing the stream makes the reader's wait fail, which ends readLoop.
    dead_ = true;
    stream_.Close();
    co_return;
  }
}

// The window size set on stream 0 raises the connection-level receive window to kWindowSize,
// matching the per-stream initial window in the settings.
asio::awaitable<void> Session::Run() {
  if (!session_) {
    co_return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxRunning},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHeaderTableSize},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindowSize)},
  };
  if (nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings,
                              std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                            kWindowSize) != 0) {
    co_return;
  }
  spawn(writeLoop());
  spawn(watchDeadlines());
  co_await readLoop();

  // readDone_ lets an idle writer exit. Cancelling the timer lets watchDeadlines return. Run then
  // waits for the writer before marking the link closed.
  readDone_ = true;
  if (dead_) {
    stream_.Close();  // a writer waiting for the socket gives up
  }
  writerWake_.Notify();
  deadline_.cancel();
  while (!writerDone_) {
    co_await taskEnded_.Wait();
  }
  // The connection is gone: handlers still running finish with their writes going nowhere.
  link_.closed = true;
  stream_.Close();
  waiting_.clear();
  // Closed() wakes any handler waiting on its stream. Streams whose handlers are still running are
  // erased by runHandler when they finish.
  for (auto it = streams_.begin(); it != streams_.end();) {
    it->second->Closed();
    if (it->second->IsHandlerDone()) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  // Every handler and loop must end before the Session they reference leaves scope.
  while (tasks_ > 0) {
    co_await taskEnded_.Wait();
  }
}

} // namespace

// The Session lives on this coroutine frame and outlives every task it spawned, because Run waits
// for all of them.
asio::awaitable<void> ServeHttp2(std::unique_ptr<Stream> stream, std::string remoteAddr,
                                 const Router& router) {
  auto ex = co_await asio::this_coro::executor;
  Session session(*stream, std::move(remoteAddr), router, ex);
  co_await session.Run();
  stream->Close();
}

} // namespace server
