/*
 * Builds the catch-all handler for a single-page front end. One StaticServer and the root path are
 * created once and shared by every request through the returned lambda. Requests under "/api/" get
 * a 404 error reply. A request for one of the front end's routes, or for a path naming nothing
 * under the root, is rewritten to "/", and every request not answered with the 404 is then served
 * by the file server.
 */
#include "api/spa.h"

#include "fileserver/clean_path.h"
#include "fileserver/error_reply.h"
#include "fileserver/static_server.h"

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <sys/stat.h>

namespace api {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 3> spaRoutes = {"/", "/update", "/trx"};

bool isSPARoute(std::string_view path) {
  for (std::string_view route : spaRoutes) {
    if (path == route) {
      return true;
    }
  }
  return false;
}

// True when nothing exists at `path` (a dangling symbolic link counts as nothing).
bool namesNothing(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as nothing; a stat failing for another reason, such as EACCES, leaves the
  // path to the file server.
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

asio::awaitable<void> serveSpa(std::shared_ptr<const fileserver::StaticServer> files,
                               std::shared_ptr<const std::string> staticPath,
                               server::ReplyWriter& w, server::Request& req) {
  if (req.path.starts_with("/api/")) {
    co_await fileserver::ErrorReply(w, "404 page not found", 404);
    co_return;
  }
  // A name holding a NUL byte cannot be looked up; the file server refuses it.
  if (isSPARoute(req.path) || (req.path.find('\0') == std::string::npos &&
                               namesNothing(fileserver::JoinUnderRoot(
                                   *staticPath, fileserver::CleanRootedPath(req.path))))) {
    // Rewriting the path in place makes the file server send the start page, so "/trx" and a
    // missing "/a/b.js" both become "/".
    req.path = "/";
  }
  co_await files->Serve(w, req);
}

} // namespace

server::Handler SpaHandler(std::string staticPath) {
  auto files = std::make_shared<const fileserver::StaticServer>(staticPath);
  auto root = std::make_shared<const std::string>(std::move(staticPath));
  // The lambda copies both shared pointers, so the server and the root live as long as any copy of
  // the handler.
  return [files, root](server::ReplyWriter& w, server::Request& req) {
    return serveSpa(files, root, w, req);
  };
}

} // namespace api
