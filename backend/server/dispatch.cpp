/*
 * Turns a router decision into a reply, calling the handler for ordinary routes and catching
 * anything it throws, so the protocol sees a result instead of an exception.
 */
#include "server/dispatch.h"

#include <exception>

#include "server/containment.h"

namespace server {

asio::awaitable<DispatchResult> Dispatch(const Router::Decision& d, ReplyWriter& w,
                                         Request& req, std::string_view protocol,
                                         std::string_view remoteAddr) {
  switch (d.kind) {
  case Router::Decision::Kind::OptionsStar:
    // No status is set, so the reply writer's default 200 goes out with an empty body.
    w.Header().Set("Content-Length", "0");
    break;
  case Router::Decision::Kind::BadStar:
    w.WriteHeader(400);
    break;
  case Router::Decision::Kind::Redirect:
    co_await WriteRedirect(w, req, d.location);
    break;
  case Router::Decision::Kind::Call: {
    std::exception_ptr failure;
    try {
      co_await (*d.handler)(w, req);
    } catch (...) {
      // The exception is kept and logged after the try block; LogHandlerFailure rethrows it to
      // read its message.
      failure = std::current_exception();
    }
    if (failure) {
      LogHandlerFailure(protocol, remoteAddr, failure);
      co_return DispatchResult::HandlerFailed;
    }
    break;
  }
  }
  co_return DispatchResult::Replied;
}

} // namespace server
