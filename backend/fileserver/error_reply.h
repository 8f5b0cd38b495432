#pragma once

#include "server/handler.h"

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace fileserver {

/// Answers with `status` and `message` plus a line feed as a plain-text body, marked
/// "X-Content-Type-Options: nosniff". The one form every error reply of this server takes.
boost::asio::awaitable<void> ErrorReply(server::ReplyWriter& w, std::string_view message,
                                        int status);

} // namespace fileserver
