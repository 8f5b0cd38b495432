#pragma once

#include "server/handler.h"

namespace api {

/// The handler of "/api/services": GET returns the services file byte for byte, POST
/// replaces it with the request body and echoes the body, every other method gets an empty
/// reply.
boost::asio::awaitable<void> Services(server::ReplyWriter& w, server::Request& r);

} // namespace api
