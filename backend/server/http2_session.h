#pragma once

#include <memory>
#include <string>

#include "server/router.h"
#include "server/stream.h"

namespace server {

/// Serves HTTP/2 on `stream` (a TLS connection whose client chose "h2") until the connection
/// closes. Each request's handler runs in a coroutine of its own, at most 250 at once; the
/// connection ends only after every handler has ended.
asio::awaitable<void> ServeHttp2(std::unique_ptr<Stream> stream, std::string remoteAddr,
                                 const Router& router);

} // namespace server
