/*
 * Serves the services file: GET sends it unchanged, and POST writes the request body as the new
 * file on the blocking pool under ServicesFileLock, then echoes it.
 */
#include "api/services.h"

#include "api/services_file.h"
#include "server/blocking.h"

namespace api {

boost::asio::awaitable<void> Services(server::ReplyWriter& w, server::Request& r) {
  if (r.method == "GET") {
    std::string content = ReadServicesFile();
    co_await w.Write(content);
  } else if (r.method == "POST") {
    std::error_code ec;
    std::string body = co_await server::ReadAll(*r.body, ec);
    if (ec) {
      co_await w.Write("Error to read body: " + ec.message());
      co_return;
    }
    co_await server::RunBlocking([&body] {
      std::lock_guard lock(ServicesFileLock());
      WriteServicesFile(body);
    });
    co_await w.Write(body);
  }
}

} // namespace api
