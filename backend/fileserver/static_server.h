#pragma once

#include "server/handler.h"

#include <boost/asio/awaitable.hpp>
#include <string>

namespace fileserver {

/// Serves the files and directories under one root directory: redirects that add or remove
/// a trailing slash, a directory's "index.html" or else its listing, and regular files through
/// `FileReply`. Holds no state besides the root, so one instance serves concurrent requests.
class StaticServer {
public:
  /// `root` is used as given: relative to the working directory, which an empty root means.
  explicit StaticServer(std::string root) : root_(std::move(root)) {}

  /// Answers `req` from its path (prefixed with "/" when it lacks one), method and headers.
  boost::asio::awaitable<void> Serve(server::ReplyWriter& w, server::Request& req) const;

private:
  std::string root_;
};

} // namespace fileserver
