#pragma once

#include <memory>
#include <string>

#include "server/router.h"
#include "server/stream.h"

namespace server {

/// Serves HTTP/1.0 and HTTP/1.1 on `stream` until the connection closes: reads requests one
/// at a time, refuses malformed ones, routes the others, contains handler failures and
/// keeps the connection open when the rules allow. `initial` holds bytes already read from
/// the stream.
asio::awaitable<void> ServeHttp1(std::unique_ptr<Stream> stream, std::string remoteAddr,
                                 const Router& router, std::string initial = {});

} // namespace server
