#include "server/router.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, LexicalCleanUp) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"a/b", "/a/b"},          {"/a//b/./c/../d/", "/a/b/d/"},
      {"/../x", "/x"},     {"/api/services/", "/api/services/"}, {"//api///services", "/api/services"},
      {"/a%20b//c", "/a%20b/c"}, {"/a/.", "/a"},     {"/a/..", "/"},
      {"/..", "/"},        {"/.", "/"},              {"/a/b/../../..", "/"},
      {"/a/./", "/a/"},    {"/x/..%2F", "/x/..%2F"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(server::CleanPath(in), want) << in;
  }
}

TEST(Router, MatchesDecodedSegmentsExactly) {
  server::Router router;
  router.Handle("/", nullptr);
  router.Handle("/api/services", nullptr);
  router.Handle("/api/services/add", nullptr);
  auto route = [&](const char* path) {
    server::Request r;
    r.method = "GET";
    r.target = r.rawPath = path;
    server::Router::Decision d = router.Route(r);
    EXPECT_EQ(d.kind, server::Router::Decision::Kind::Call) << path;
    return d.handler;
  };
  const server::Handler* entries[] = {route("/"), route("/api/services"),
                                      route("/api/services/add")};
  EXPECT_NE(entries[0], entries[1]);
  EXPECT_NE(entries[1], entries[2]);
  struct Case {
    const char* path;
    int entry;  // index into `entries`
  };
  const Case cases[] = {
      {"/api/%73ervices", 1},     {"/api/servic%65s", 1},  {"/%61pi/services/add", 2},
      {"/api%2Fservices", 0},     {"/api/services/", 0},   {"/api/servicesx", 0},
      {"/api", 0},                {"/api/services/x", 0},  {"/api/services/add/", 0},
      {"/api/services%2Fadd", 0}, {"/api/service", 0},     {"/x/api/services", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c.path), entries[c.entry]) << c.path;
  }
}

} // namespace
