#pragma once

#include "server/handler.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace fileserver {

/// A regular file opened for a reply. The caller owns `fd` and keeps it open until the
/// reply's coroutine has finished.
struct OpenFile {
  int fd = -1;
  std::string_view name; // the file's own name (last path element), for its extension
  std::int64_t size = 0;
  timespec mtime{};
};

/// Answers `req` with `file`: "Last-Modified", the conditional headers (304/412), the content
/// type by extension or else by sniffing its first 512 bytes, byte ranges (206, several of
/// them as multipart/byteranges, or 416), "Accept-Ranges" and an exact "Content-Length". The
/// bytes are handed to the writer as file ranges, never read into memory; HEAD gets no body.
boost::asio::awaitable<void> FileReply(server::ReplyWriter& w, const server::Request& req,
                                       OpenFile file);

} // namespace fileserver
