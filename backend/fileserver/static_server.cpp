/*
 * Maps a request path onto a file under root_ and answers with a redirect, a file, an index page
 * or a directory listing. Serve first makes the path rooted and rejects NUL bytes. For a path
 * ending in "/", it tries a quick open of "index.html". Otherwise it opens the path itself and
 * redirects whenever being a directory disagrees with the URL's trailing slash. Open and stat
 * failures become 404, 403 or 500 through openError; files go to FileReply, and directories
 * without an index go to serveDirectory.
 */
#include "fileserver/static_server.h"

#include "fileserver/clean_path.h"
#include "fileserver/directory_listing.h"
#include "fileserver/error_reply.h"
#include "fileserver/file_reply.h"
#include "fileserver/preconditions.h"
#include "server/http_date.h"
#include "server/log.h"
#include "server/sys_error.h"
#include "server/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fileserver {

namespace asio = boost::asio;

namespace {

// O_NONBLOCK keeps a FIFO under the root from stalling the thread in open(); it changes
// nothing for regular files and directories.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

using server::UniqueFd;

asio::awaitable<void> openError(server::ReplyWriter& w, int err) {
  // ENOTDIR arises when a path component is a regular file, as in "/a.txt/b", and is reported as
  // not found, like ENOENT.
  if (err == ENOENT || err == ENOTDIR) {
    co_await ErrorReply(w, "404 page not found", 404);
  } else if (err == EACCES) {
    co_await ErrorReply(w, "403 Forbidden", 403);
  } else {
    co_await ErrorReply(w, "500 Internal Server Error", 500);
  }
}

void redirect(server::ReplyWriter& w, const server::Request& req, std::string location) {
  // The query string is carried across the redirect; the relative Location is resolved by the
  // client against the request URL.
  if (!req.query.empty()) {
    location += '?';
    location += req.query;
  }
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

std::string_view lastSegment(std::string_view path) {
  // When there is no slash, rfind returns npos and npos + 1 wraps to 0, so the whole path is
  // returned.
  return path.substr(path.rfind('/') + 1);
}

asio::awaitable<void> serveDirectory(server::ReplyWriter& w, const server::Request& req,
                                     UniqueFd dir, const struct stat& st) {
  // Listings honour only If-Modified-Since; the other conditional headers are not evaluated for
  // them.
  if ((req.method == "GET" || req.method == "HEAD") &&
      NotModifiedSince(req.fields.Get("If-Modified-Since"), st.st_mtim)) {
    w.WriteHeader(304);
    co_return;
  }
  if (!IsZeroTime(st.st_mtim)) {
    w.Header().Set("Last-Modified", server::FormatHttpDate(st.st_mtim.tv_sec));
  }
  std::string html;
  // Release hands the descriptor to ReadDirectoryListing, so `dir` no longer holds it.
  int err = ReadDirectoryListing(dir.Release(), html);
  if (err != 0) {
    server::Log("http: error reading directory: " + server::SystemErrorText(err));
    co_await ErrorReply(w, "Error reading directory", 500);
    co_return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  co_await w.Write(html);
}

} // namespace

asio::awaitable<void> StaticServer::Serve(server::ReplyWriter& w, server::Request& req) const {
  if (!req.path.starts_with('/')) {
    // Prefixing "/" lets CleanRootedPath and the ends_with checks below treat every path as
    // rooted.
    req.path.insert(0, 1, '/');
  }
  std::string_view path = req.path;
  if (path.ends_with("/index.html")) {
    // Example: "/docs/index.html" redirects to "./", which resolves to "/docs/".
    redirect(w, req, "./");
    co_return;
  }

  std::string name = CleanRootedPath(path);
  // A NUL would cut the string short at open(), which would then open a path other than the
  // cleaned one.
  if (name.find('\0') != std::string::npos) {
    co_await ErrorReply(w, "500 Internal Server Error", 500);
    co_return;
  }
  std::string fullPath = JoinUnderRoot(root_, name);
  if (path.ends_with('/')) {
    // The usual case of a directory with its index file (every front-end route comes here
    // as "/"): open the index straight away, three system calls fewer than opening the
    // directory first. Anything else takes the general path below.
    std::string indexPath = fullPath;
    // A separator is added only when the joined path lacks one, so the result never ends in
    // "//index.html".
    if (!indexPath.ends_with('/')) {
      indexPath += '/';
    }
    indexPath += "index.html";
    UniqueFd index(open(indexPath.c_str(), kOpenFlags));
    struct stat indexSt {};
    if (index.Get() >= 0 && fstat(index.Get(), &indexSt) == 0 && S_ISREG(indexSt.st_mode)) {
      // The descriptor stays owned by `index` until after the reply has been awaited.
      co_await FileReply(w, req,
                         OpenFile{index.Get(), "index.html", indexSt.st_size, indexSt.st_mtim});
      co_return;
    }
  }
  UniqueFd fd(open(fullPath.c_str(), kOpenFlags));
  if (fd.Get() < 0) {
    co_await openError(w, errno);
    co_return;
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) {
    co_await openError(w, errno);
    co_return;
  }

  bool isDir = S_ISDIR(st.st_mode);
  if (isDir && !path.ends_with('/')) {
    // Example: a directory requested as "/docs" redirects to "docs/", which the client resolves to
    // "/docs/".
    redirect(w, req, std::string(lastSegment(path)) + "/");
    co_return;
  }
  if (!isDir && path.ends_with('/')) {
    // A root that is not a directory cannot be fixed by any relative redirect.
    if (path == "/") {
      co_await ErrorReply(w, "http: attempting to traverse a non-directory", 500);
      co_return;
    }
    // Example: a file requested as "/a/file.txt/" redirects to "../file.txt", which resolves to
    // "/a/file.txt".
    redirect(w, req, "../" + std::string(lastSegment(path.substr(0, path.size() - 1))));
    co_return;
  }

  std::string_view fileName = lastSegment(name);
  if (isDir) {
    // Unlike the quick path above, any kind of entry named index.html is accepted here, opened
    // relative to the open directory.
    UniqueFd index(openat(fd.Get(), "index.html", kOpenFlags));
    struct stat indexSt {};
    if (index.Get() >= 0 && fstat(index.Get(), &indexSt) == 0) {
      fd = std::move(index);
      st = indexSt;
      // isDir is recomputed so that a directory named index.html is listed instead of sent as a
      // file.
      isDir = S_ISDIR(st.st_mode);
      fileName = "index.html";
    }
  }
  if (isDir) {
    co_await serveDirectory(w, req, std::move(fd), st);
    co_return;
  }
  co_await FileReply(w, req, OpenFile{fd.Get(), fileName, st.st_size, st.st_mtim});
}

} // namespace fileserver
