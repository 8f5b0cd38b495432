/*
 * Writes the plain-text error form; nosniff keeps browsers from reading the message as another
 * content type.
 */
#include "fileserver/error_reply.h"

namespace fileserver {

boost::asio::awaitable<void> ErrorReply(server::ReplyWriter& w, std::string_view message,
                                        int status) {
  server::Fields& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  co_await w.Write(message);
  co_await w.Write("\n");
}

} // namespace fileserver
