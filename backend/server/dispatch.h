#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "server/handler.h"
#include "server/router.h"

namespace server {

/// How a routed request went.
enum class DispatchResult {
  Replied,        // the reply is ready for the protocol to finish
  HandlerFailed,  // the handler threw; the failure is logged and the reply must be dropped
};

/// Carries out the router's decision `d` for `req` through `w`: the empty reply of
/// "OPTIONS *", the 400 of another "*" request, a redirect, or the handler's call. A handler
/// failure is logged as "<protocol>: panic serving <remoteAddr>: ..."; what becomes of the
/// reply and the connection then is the protocol's business.
asio::awaitable<DispatchResult> Dispatch(const Router::Decision& d, ReplyWriter& w,
                                         Request& req, std::string_view protocol,
                                         std::string_view remoteAddr);

} // namespace server
