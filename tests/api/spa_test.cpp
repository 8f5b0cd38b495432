/*
 * Tests api::SpaHandler, which serves a directory's files and answers paths that name nothing with
 * the root's index.html as the start page. Only the request path is rewritten to "/"; the query,
 * raw path and header fields stay. Paths under /api/ get a plain 404. Paths that name something,
 * or whose lookup fails, keep the file server's own answer: redirects, 404 or 500. The fixture
 * builds a tree with a file and a folder named like front-end routes, an image and a dangling
 * symlink.
 */
#include "api/spa.h"
#include "fileserver/serve_helpers.h"
#include "fileserver/temp_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using fileservertest::Get;
using namespace std::string_literals;

// Compared byte for byte. Its 35 characters are the Content-Length expected for HEAD.
constexpr const char* kStart = "<!doctype html><title>start</title>";

class SpaTest : public ::testing::Test {
protected:
  SpaTest() {
    dir_.Write("index.html", kStart);
    dir_.Write("app.js", "console.log(1)");
    dir_.Write("update", "a file named like a route");
    dir_.Mkdir("trx");
    dir_.Write("trx/index.html", "trx folder");
    dir_.Write("img/logo.png", "\x89PNG\x0D\x0A\x1A\x0A"s);
    // The link's target does not exist, so /dangling.js counts as missing and gets the start page.
    symlink("gone.js", dir_.Join("dangling.js").c_str());
    handler_ = api::SpaHandler(dir_.Path());
  }

  // `what` labels each failure with the path or method being checked.
  void expectStartPage(const testsupport::Reply& r, const std::string& what) {
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_EQ(r.body, kStart) << what;
    EXPECT_EQ(r.fields.Get("Content-Type"), "text/html; charset=utf-8") << what;
  }

  fileservertest::TempDir dir_;
  server::Handler handler_;
};

TEST_F(SpaTest, FrontEndRoutesAndMissingPathsGetTheStartPage) {
  // "/update" and "/trx" get the start page even though a file and a folder of those names exist.
  // "/api" without a trailing slash is not an API path.
  for (const char* path : {"/", "/update", "/trx", "/assets/missing.js", "/api", "/dangling.js",
                           "/nothing/deeper/still"}) {
    expectStartPage(Get(handler_, path), path);
  }
  // Non-GET methods on a route get the same start page, not an error.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    expectStartPage(Get(handler_, "/update", {}, method), method);
  }
  // HEAD sends no body but announces the full page length, 35 bytes.
  auto head = Get(handler_, "/trx", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.fields.Get("Content-Length"), std::to_string(std::string(kStart).size()));
}

TEST_F(SpaTest, OnlyThePathIsReplaced) {
  // The request is built separately so its fields can be checked after serving, which shows the
  // handler changes the request in place.
  server::Request req = fileservertest::MakeRequest("GET", "/missing", "a=1", {{"X-Test", "y"}});
  auto r = testsupport::Serve(handler_, req);
  expectStartPage(r, "/missing?a=1");
  EXPECT_EQ(req.path, "/");
  EXPECT_EQ(req.query, "a=1");
  EXPECT_EQ(req.rawPath, "/missing");
  EXPECT_EQ(req.fields.Get("X-Test"), "y");
}

TEST_F(SpaTest, ApiPathsGet404) {
  // Every path with the "/api/" prefix, including the bare prefix, gets the text 404 with nosniff.
  for (const char* path : {"/api/", "/api/x", "/api/services/"}) {
    auto r = Get(handler_, path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.fields.Get("Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(r.fields.Get("X-Content-Type-Options"), "nosniff") << path;
  }
}

TEST_F(SpaTest, ExistingThingsAreServedAsThemselves) {
  auto js = Get(handler_, "/app.js");
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.fields.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get(handler_, "/img/logo.png").fields.Get("Content-Type"), "image/png");
  auto update = Get(handler_, "/update/"); // not a front-end route: the file redirects
  EXPECT_EQ(update.status, 301);
  EXPECT_EQ(update.fields.Get("Location"), "../update");
  auto trx = Get(handler_, "/trx/");
  EXPECT_EQ(trx.body, "trx folder");
  // The lookup is case-sensitive: "/Update" matches neither the file nor the route.
  auto upper = Get(handler_, "/Update");
  expectStartPage(upper, "/Update"); // names nothing, so the start page again
}

// Each of these paths is routed to the file server, not to the start page.
TEST_F(SpaTest, PathsThatExistOrCannotBeLookedUpKeepTheirErrors) {
  // A path that continues through a regular file is a 404.
  auto throughFile = Get(handler_, "/app.js/x");
  EXPECT_EQ(throughFile.status, 404);
  EXPECT_EQ(throughFile.body, "404 page not found\n");
  // An embedded NUL makes the lookup itself fail, giving a 500.
  auto nul = Get(handler_, "/a\0b"s);
  EXPECT_EQ(nul.status, 500);
  EXPECT_EQ(nul.body, "500 Internal Server Error\n");
  // An explicit /index.html redirects to its directory and keeps the query.
  auto index = Get(handler_, "/index.html", {}, "GET", "x=1");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.fields.Get("Location"), "./?x=1");
  // A directory without its trailing slash redirects to the slashed form, keeping the query.
  auto dir = Get(handler_, "/img", {}, "GET", "v=1");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.fields.Get("Location"), "img/?v=1");
}

// Without index.html, missing paths get the root's generated directory listing instead of a start
// page.
TEST_F(SpaTest, RootWithoutIndexShowsItsListingForMissingPaths) {
  unlink(dir_.Join("index.html").c_str());
  auto r = Get(handler_, "/no/such/page");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<a href=\"app.js\">app.js</a>"), std::string::npos);
}

// A root that does not exist gives 404 everywhere. A root that is a regular file gives 500 for the
// route "/update" but 404 for an ordinary missing file.
TEST(SpaRoot, MissingOrFileRoot) {
  fileservertest::TempDir dir;
  dir.Write("file", "x");
  auto missing = api::SpaHandler(dir.Join("absent"));
  auto r = Get(missing, "/anything");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  auto fileRoot = api::SpaHandler(dir.Join("file"));
  EXPECT_EQ(Get(fileRoot, "/update").body, "http: attempting to traverse a non-directory\n");
  EXPECT_EQ(Get(fileRoot, "/update").status, 500);
  EXPECT_EQ(Get(fileRoot, "/x.js").status, 404);
}

TEST(SpaRoot, EmptyRootIsTheWorkingDirectory) {
  fileservertest::TempDir dir;
  dir.Write("index.html", "cwd start");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // Both requests are made before chdir back, so the empty root is resolved while the temporary
  // directory is the working directory.
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  auto handler = api::SpaHandler("");
  auto start = Get(handler, "/trx");
  auto missing = Get(handler, "/missing.css");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(start.body, "cwd start");
  EXPECT_EQ(missing.body, "cwd start");
}

} // namespace
