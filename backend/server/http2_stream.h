#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>

#include "server/handler.h"
#include "server/http2_signal.h"

namespace server {

/// What the streams of one HTTP/2 connection share with it.
struct Http2Link {
  nghttp2_session* session = nullptr;
  Http2Signal* writerWake = nullptr;  // the connection's writer has frames to send
  bool closed = false;                // the connection is gone: no frame goes out any more
};

/// One HTTP/2 stream, that is one request: its body as DATA frames arrive, and its reply as
/// HEADERS and DATA frames that nghttp2 pulls through a data provider. Lives from the request's
/// HEADERS until both nghttp2 has closed the stream and its handler has ended.
class Http2Stream final : public ReplySink, public RequestBody {
public:
  Http2Stream(Http2Link& link, std::int32_t id, const asio::any_io_executor& ex);
  ~Http2Stream() override;

  /// The request's pseudo-header fields and size while its header block arrives.
  struct PendingHead {
    std::string authority;
    std::string path;
    std::size_t bytes = 0;  // as counted against the header list limit
    bool tooLarge = false;
  };

  std::int32_t Id() const { return id_; }
  Request& Req() { return request_; }
  PendingHead& Head() { return head_; }

  // Connection side, called from nghttp2 callbacks.
  /// Body bytes of a DATA frame. Bytes that no handler will read are released at once.
  void ReceiveData(const std::uint8_t* data, std::size_t len);
  /// The client ended its side of the stream.
  void ReceiveEnd();
  /// nghttp2 closed the stream (reply done, reset by either side, or connection gone).
  void Closed();
  bool IsClosed() const { return closed_; }

  // Handler side.
  /// The handler ended: body bytes it left unread are released to the flow-control window.
  void HandlerDone();
  bool IsHandlerDone() const { return handlerDone_; }
  /// Resets the stream with `errorCode` (RST_STREAM), dropping any queued reply.
  void Reset(std::uint32_t errorCode);

  // RequestBody
  asio::awaitable<std::size_t> Read(std::span<char> buf, std::error_code& ec) override;

  // ReplySink
  asio::awaitable<std::error_code> SendHead(int status, Fields& fields, std::string_view body,
                                            bool last) override;
  asio::awaitable<std::error_code> SendBody(std::string_view data, bool last) override;
  asio::awaitable<std::error_code> SendFile(int fd, std::uint64_t offset,
                                            std::uint64_t length) override;

private:
  static ssize_t readCallback(nghttp2_session* session, std::int32_t streamId, std::uint8_t* buf,
                              std::size_t length, std::uint32_t* dataFlags,
                              nghttp2_data_source* source, void* userData);
  ssize_t produce(std::uint8_t* buf, std::size_t length, std::uint32_t* dataFlags);
  bool gone() const { return closed_ || link_.closed; }
  std::size_t queued() const { return out_.size() - outPos_; }
  void resume();
  asio::awaitable<std::error_code> waitForRoom();

  Http2Link& link_;
  std::int32_t id_;
  Http2Signal wake_;  // the handler waits here for body bytes, room or file progress
  Request request_;
  PendingHead head_;

  std::string in_;  // body bytes received and not yet read, from `inPos_` on
  std::size_t inPos_ = 0;
  bool inEnded_ = false;

  std::string out_;  // reply bytes not yet pulled into DATA frames, from `outPos_` on
  std::size_t outPos_ = 0;
  bool outEnded_ = false;
  bool deferred_ = false;  // the data provider waits for bytes

  int fileFd_ = -1;  // a file range being pulled into DATA frames
  std::uint64_t fileOffset_ = 0;
  std::uint64_t fileLeft_ = 0;
  std::error_code fileError_;

  bool closed_ = false;
  bool handlerDone_ = false;
};

} // namespace server
