// HTTP/2 serving in-process (over plain TCP, with prior knowledge), driven by a small nghttp2
// client: handler concurrency and queueing, request-body flow control, and streams the client
// resets.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "server/http2_session.h"
#include "server/router.h"
#include "server/server.h"
#include "server/tcp_stream.h"
#include "support/server_process.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::ReplyWriter;
using server::Request;

// A client connection: requests are submitted, then `Pump` exchanges frames until a condition
// holds.
class H2Client {
public:
  struct Result {
    int status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t errorCode = 0;  // of the stream's close (RST_STREAM)
  };

  explicit H2Client(int port) {
    fd_ = testsupport::Connect(port);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Client::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Client::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Client::onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Client::onFrame);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 28);
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  bool Connected() const { return fd_ >= 0; }

  /// Submits a request; with `body` it is uploaded as the request body.
  std::int32_t Submit(const std::string& method, const std::string& path,
                      const std::string* body = nullptr) {
    std::string lengthText = body ? std::to_string(body->size()) : "";
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", "test"}, {":path", path}};
    if (body) {
      fields.emplace_back("content-length", lengthText);
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                     reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    if (body) {
      upload_ = body;
      uploaded_ = 0;
      provider.read_callback = &H2Client::readUpload;
    }
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                             body ? &provider : nullptr, nullptr);
    results_[id];
    return id;
  }
  void Reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  /// Sends the frames submitted so far.
  void Flush() {
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      testsupport::SendAll(fd_, std::string(reinterpret_cast<const char*>(data), n));
    }
  }

  /// Exchanges frames until `done` holds, the connection ends, or `timeout` passes. Returns
  /// whether `done` held.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end || eof_) {
        return false;
      }
      Flush();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
          eof_ = true;
        } else {
          nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buf), n);
        }
      }
    }
    return true;
  }

  Result& operator[](std::int32_t id) { return results_[id]; }
  std::size_t Uploaded() const { return uploaded_; }
  bool GoawayReceived() const { return goaway_; }
  std::uint32_t GoawayCode() const { return goawayCode_; }
  bool Eof() const { return eof_; }

private:
  static H2Client& of(void* p) { return *static_cast<H2Client*>(p); }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name,
                      std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen,
                      std::uint8_t, void* p) {
    if (std::string_view(reinterpret_cast<const char*>(name), nameLen) == ":status") {
      of(p).results_[f->hd.stream_id].status =
          std::stoi(std::string(reinterpret_cast<const char*>(value), valueLen));
    }
    return 0;
  }
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t len, void* p) {
    of(p).results_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* p) {
    of(p).results_[id].closed = true;
    of(p).results_[id].errorCode = code;
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* p) {
    if (f->hd.type == NGHTTP2_GOAWAY) {
      of(p).goaway_ = true;
      of(p).goawayCode_ = f->goaway.error_code;
    }
    return 0;
  }
  static ssize_t readUpload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len,
                            std::uint32_t* flags, nghttp2_data_source*, void* p) {
    H2Client& c = of(p);
    std::size_t n = std::min(len, c.upload_->size() - c.uploaded_);
    std::memcpy(buf, c.upload_->data() + c.uploaded_, n);
    c.uploaded_ += n;
    if (c.uploaded_ == c.upload_->size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Result> results_;
  const std::string* upload_ = nullptr;
  std::size_t uploaded_ = 0;
  bool goaway_ = false;
  std::uint32_t goawayCode_ = 0;
  bool eof_ = false;
};

// What the test handlers share with the test.
struct Probe {
  std::atomic<bool> gateOpen{false};
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  std::atomic<int> finished{0};
  std::atomic<int> failedWrites{0};
  std::mutex mu;
  std::vector<std::string> started;  // the query of each handler, in start order
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class Http2SessionTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Waits behind the gate, then answers with its query.
    router_.Handle("/", [this](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
      {
        std::lock_guard lock(probe_.mu);
        probe_.started.push_back(r.query);
      }
      int now = ++probe_.active;
      for (int m = probe_.maxActive; now > m && !probe_.maxActive.compare_exchange_weak(m, now);) {
      }
      while (!probe_.gateOpen) {
        co_await sleepFor(2ms);
      }
      --probe_.active;
      co_await w.Write(r.query);
      ++probe_.finished;
    });
    // Reads nothing until the gate opens, then echoes the body.
    router_.Handle("/echo", [this](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
      while (!probe_.gateOpen) {
        co_await sleepFor(2ms);
      }
      std::error_code ec;
      std::string body = co_await server::ReadAll(*r.body, ec);
      if (ec) {
        body = "error: " + ec.message();
      }
      co_await w.Write(body);
    });
    // Streams 16 MiB in 64 KiB writes and counts the writes that fail.
    router_.Handle("/stream", [this](ReplyWriter& w, Request& r) -> asio::awaitable<void> {
      const std::string chunk(65536, 'x');
      for (int i = 0; i < 256; ++i) {
        std::error_code ec = co_await w.Write(chunk);
        if (ec) {
          ++probe_.failedWrites;
        }
      }
      ++probe_.finished;
    });
    std::string error;
    ASSERT_TRUE(srv_.Listen("127.0.0.1:0", error)) << error;
    port_ = srv_.Port();
    thread_ = std::thread([this] {
      srv_.Serve([this](asio::ip::tcp::socket s, std::string addr) {
        return server::ServeHttp2(std::make_unique<server::TcpStream>(std::move(s)),
                                  std::move(addr), router_);
      });
    });
  }
  void TearDown() override {
    probe_.gateOpen = true;
    srv_.StopForTest();
    thread_.join();
  }

  Probe probe_;
  server::Router router_;
  server::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Opens 250 streams whose handlers wait at the gate, then resets them: the handlers keep
// their places.
std::vector<std::int32_t> occupyAllHandlers(H2Client& c, Probe& probe) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 250; ++i) {
    ids.push_back(c.Submit("GET", "/?blocked"));
  }
  EXPECT_TRUE(c.Pump([&] { return probe.active == 250; }));
  c.Flush();
  for (std::int32_t id : ids) {
    c.Reset(id);
  }
  return ids;
}

TEST_F(Http2SessionTest, AtMost250HandlersRunAndTheRestWaitInOrder) {
  H2Client c(port_);
  ASSERT_TRUE(c.Connected());
  std::vector<std::int32_t> blocked = occupyAllHandlers(c, probe_);
  std::vector<std::int32_t> queued;
  for (int i = 0; i < 20; ++i) {
    queued.push_back(c.Submit("GET", "/?" + std::to_string(i)));
  }
  // Give the server time to (wrongly) start them.
  c.Pump([] { return false; }, 200ms);
  EXPECT_EQ(probe_.maxActive, 250);
  EXPECT_EQ(probe_.started.size(), 250u);

  probe_.gateOpen = true;
  ASSERT_TRUE(c.Pump([&] {
    for (std::int32_t id : queued) {
      if (!c[id].closed) {
        return false;
      }
    }
    return true;
  }));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(c[queued[i]].status, 200);
    EXPECT_EQ(c[queued[i]].body, std::to_string(i));
  }
  // The reset streams' handlers run to their end too; they may still be finishing when the
  // last queued stream has closed.
  EXPECT_TRUE(c.Pump([&] { return probe_.finished == 270; }));
  std::lock_guard lock(probe_.mu);
  ASSERT_EQ(probe_.started.size(), 270u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(probe_.started[250 + i], std::to_string(i));
  }
}

// Requests opened and reset at once pile up behind the busy handlers. The connection is closed
// with GOAWAY long before they are unbounded: by the queue limit (ENHANCE_YOUR_CALM) or, first
// on this nghttp2 build, by the library's own limit on the rate of resets (INTERNAL_ERROR).
TEST_F(Http2SessionTest, ResetFloodClosesTheConnection) {
  H2Client c(port_);
  ASSERT_TRUE(c.Connected());
  occupyAllHandlers(c, probe_);
  int sent = 0;
  while (!c.GoawayReceived() && !c.Eof() && sent < 1500) {
    std::vector<std::int32_t> batch;
    for (int i = 0; i < 100; ++i, ++sent) {
      batch.push_back(c.Submit("GET", "/?rapid"));
    }
    c.Flush();  // a request reset before its HEADERS went out would never be sent
    for (std::int32_t id : batch) {
      c.Reset(id);
    }
    c.Pump([] { return false; }, 50ms);
  }
  EXPECT_TRUE(c.GoawayReceived());
  EXPECT_TRUE(c.GoawayCode() == NGHTTP2_ENHANCE_YOUR_CALM ||
              c.GoawayCode() == NGHTTP2_INTERNAL_ERROR)
      << c.GoawayCode();
  EXPECT_TRUE(c.Pump([&] { return c.Eof(); }));
  EXPECT_EQ(probe_.started.size(), 250u);

  probe_.gateOpen = true;
  H2Client next(port_);
  std::int32_t id = next.Submit("GET", "/?fresh");
  ASSERT_TRUE(next.Pump([&] { return next[id].closed; }));
  EXPECT_EQ(next[id].body, "fresh");
}

TEST_F(Http2SessionTest, UnreadBodyHoldsTheClientAtTheWindow) {
  H2Client c(port_);
  ASSERT_TRUE(c.Connected());
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 7 + i / 4096);
  }
  std::int32_t id = c.Submit("POST", "/echo", &body);
  c.Pump([] { return false; }, 300ms);
  // The stream's window is 1 MiB, and nothing is released while the handler does not read.
  EXPECT_LE(c.Uploaded(), 1u << 20);
  EXPECT_GT(c.Uploaded(), 0u);

  probe_.gateOpen = true;
  ASSERT_TRUE(c.Pump([&] { return c[id].closed; }));
  EXPECT_EQ(c[id].status, 200);
  EXPECT_EQ(c[id].errorCode, 0u);
  EXPECT_TRUE(c[id].body == body);
}

TEST_F(Http2SessionTest, ResetStreamLeavesHandlerRunningAndConnectionUsable) {
  H2Client c(port_);
  ASSERT_TRUE(c.Connected());
  std::int32_t id = c.Submit("GET", "/stream");
  ASSERT_TRUE(c.Pump([&] { return !c[id].body.empty(); }));
  c.Reset(id);
  ASSERT_TRUE(c.Pump([&] { return probe_.finished == 1; }));
  EXPECT_GT(probe_.failedWrites, 0);  // writes after the reset went nowhere

  probe_.gateOpen = true;
  std::int32_t next = c.Submit("GET", "/?after");
  ASSERT_TRUE(c.Pump([&] { return c[next].closed; }));
  EXPECT_EQ(c[next].status, 200);
  EXPECT_EQ(c[next].body, "after");
}

} // namespace
