/*
 * Builds requests by hand and runs them through a StaticServer handler over a root directory,
 * returning the recorded reply for inspection.
 */
#pragma once

#include "fileserver/static_server.h"
#include "support/recording_sink.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fileservertest {

/// The static file server over `root` as a handler.
inline server::Handler StaticHandler(const std::string& root) {
  auto srv = std::make_shared<fileserver::StaticServer>(root);
  // The server is held by shared_ptr, so every copy of the returned handler shares one instance
  // that lives as long as any copy does.
  return [srv](server::ReplyWriter& w, server::Request& req) { return srv->Serve(w, req); };
}

inline server::Request MakeRequest(std::string method, std::string path, std::string query = "",
                                   std::vector<std::pair<std::string, std::string>> fields = {}) {
  server::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  // rawPath equals path, so these requests carry no percent-encoding. target adds "?" only when a
  // query is given.
  req.rawPath = req.path;
  req.query = std::move(query);
  req.target = req.rawPath + (req.query.empty() ? "" : "?" + req.query);
  for (auto& [name, value] : fields) {
    req.fields.Add(name, value);
  }
  return req;
}

inline testsupport::Reply Get(const server::Handler& handler, std::string path,
                              std::vector<std::pair<std::string, std::string>> fields = {},
                              std::string method = "GET", std::string query = "") {
  server::Request req =
      MakeRequest(std::move(method), std::move(path), std::move(query), std::move(fields));
  return testsupport::Serve(handler, req);
}

} // namespace fileservertest
