/*
 * Exercises the static file server end to end on a temporary tree: redirects for index files and
 * slash mismatches, file and index serving, error replies, directory listings and their
 * conditional handling, and closing of descriptors. Each test builds requests through the Get
 * helper and inspects the recorded status, fields and body. Separate tests cover the listing
 * reader, listing link encoding, and the path cleaning and joining helpers on their own.
 */
#include "fileserver/clean_path.h"
#include "fileserver/directory_listing.h"
#include "serve_helpers.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using fileservertest::Get;
using namespace std::string_literals;

constexpr const char* kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

// dir_ is declared before handler_, so the directory already exists with its path when handler_ is
// built in the initializer list. The files are written afterwards, which works because the server
// looks them up per request.
class StaticServerTest : public ::testing::Test {
protected:
  StaticServerTest() : handler_(fileservertest::StaticHandler(dir_.Path())) {
    dir_.Write("index.html", "start");
    dir_.Write("app.js", "js");
    dir_.Write("docs/index.html", "docs index");
    dir_.Mkdir("assets");
    dir_.Write("assets/a.css", "css");
    // Writing assets/a.css moved the directory's modification time, so it is reset here for the
    // listing's Last-Modified and If-Modified-Since checks.
    dir_.SetMtime("assets", 1700000000);
  }

  // Every error reply is plain text ending in a newline and carries nosniff, so each check covers
  // all four properties.
  void expectError(const testsupport::Reply& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, message + "\n");
    EXPECT_EQ(r.fields.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.fields.Get("X-Content-Type-Options"), "nosniff");
  }

  fileservertest::TempDir dir_;
  server::Handler handler_;
};

// A path naming index.html redirects to "./", a directory without a trailing slash gets "name/",
// and a file with one gets "../name". Any query is carried over verbatim.
TEST_F(StaticServerTest, Redirects) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"/index.html", "", "./"},
      {"/index.html", "x=1", "./?x=1"},
      {"/docs/index.html", "", "./"},
      {"/missing/index.html", "", "./"}, // nothing is opened first
      {"/assets", "", "assets/"},
      {"/assets", "a=%20b&c", "assets/?a=%20b&c"},
      {"/app.js/", "", "../app.js"},
      {"/app.js/", "v=2", "../app.js?v=2"},
      {"/assets/a.css/", "", "../a.css"},
  };
  for (const Case& c : cases) {
    auto r = Get(handler_, c.path, {}, "GET", c.query);
    EXPECT_EQ(r.status, 301) << c.path;
    EXPECT_EQ(r.fields.Get("Location"), c.location) << c.path;
    EXPECT_EQ(r.body, "") << c.path;
  }
}

TEST_F(StaticServerTest, FilesAndIndexes) {
  EXPECT_EQ(Get(handler_, "/").body, "start");
  EXPECT_EQ(Get(handler_, "/app.js").body, "js");
  auto docs = Get(handler_, "/docs/");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body, "docs index");
  EXPECT_EQ(docs.fields.Get("Content-Type"), "text/html; charset=utf-8");
  auto noSlash = Get(handler_, "app.js"); // a path without "/" gets one
  EXPECT_EQ(noSlash.body, "js");
  // The path is cleaned before lookup, so "/assets/../app.js" resolves to app.js.
  auto dots = Get(handler_, "/assets/../app.js");
  EXPECT_EQ(dots.body, "js");
}

TEST_F(StaticServerTest, OpenFailures) {
  expectError(Get(handler_, "/missing.js"), 404, "404 page not found");
  expectError(Get(handler_, "/app.js/x"), 404, "404 page not found");
  // A NUL byte inside the path and, below, an over-long name both end as 500 rather than 404.
  expectError(Get(handler_, "/a\0b"s), 500, "500 Internal Server Error");
  dir_.Write("long", "");
  expectError(Get(handler_, "/" + std::string(300, 'n')), 500, "500 Internal Server Error");
  // Root ignores mode bits, so the 403 check runs only for other users.
  if (geteuid() != 0) {
    dir_.Write("secret.txt", "s");
    chmod(dir_.Join("secret.txt").c_str(), 0);
    expectError(Get(handler_, "/secret.txt"), 403, "403 Forbidden");
  }
}

// With a plain file as root, "/" reports the traversal error and a deeper path is not found. The
// index.html redirect still fires because it is decided before anything is opened. A missing root
// gives 404.
TEST_F(StaticServerTest, RootThatIsAFile) {
  auto handler = fileservertest::StaticHandler(dir_.Join("app.js"));
  expectError(Get(handler, "/"), 500, "http: attempting to traverse a non-directory");
  expectError(Get(handler, "/x"), 404, "404 page not found");
  EXPECT_EQ(Get(handler, "/index.html").status, 301);
  auto missing = fileservertest::StaticHandler(dir_.Join("nowhere"));
  expectError(Get(missing, "/"), 404, "404 page not found");
}

TEST_F(StaticServerTest, ListingOfAwkwardNames) {
  dir_.Mkdir("list");
  for (const char* name :
       {"a b?&c.txt", "B.txt", "*", ".hidden", "<i>'q\".txt", "caf\xC3\xA9", "%41", "a:b.txt"}) {
    dir_.Write("list/"s + name, "x");
  }
  dir_.Mkdir("list/x:y");
  dir_.Mkdir("list/sub dir");
  symlink("sub dir", dir_.Join("list/link").c_str());
  dir_.SetMtime("list", 1700000000);

  // A Range field on a listing is ignored: the reply is a full 200 without Content-Range.
  auto r = Get(handler_, "/list/", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.fields.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.fields.Get("Last-Modified"), kMtimeText);
  EXPECT_FALSE(r.fields.Has("Content-Range"));
  // Entries come in byte order. Names are HTML-escaped in the text and percent-encoded in the
  // href, names with a colon get a "./" prefix, and directories get a trailing slash. The symlink
  // to a directory is listed without one.
  EXPECT_EQ(r.body, "<!doctype html>\n"
                    "<meta name=\"viewport\" content=\"width=device-width\">\n"
                    "<pre>\n"
                    "<a href=\"%2541\">%41</a>\n"
                    "<a href=\"*\">*</a>\n"
                    "<a href=\".hidden\">.hidden</a>\n"
                    "<a href=\"%3Ci%3E%27q%22.txt\">&lt;i&gt;&#39;q&#34;.txt</a>\n"
                    "<a href=\"B.txt\">B.txt</a>\n"
                    "<a href=\"a%20b%3F&c.txt\">a b?&amp;c.txt</a>\n"
                    "<a href=\"./a:b.txt\">a:b.txt</a>\n"
                    "<a href=\"caf%C3%A9\">caf\xC3\xA9</a>\n"
                    "<a href=\"link\">link</a>\n"
                    "<a href=\"sub%20dir/\">sub dir/</a>\n"
                    "<a href=\"./x:y/\">x:y/</a>\n"
                    "</pre>\n");
}

TEST_F(StaticServerTest, ListingConditionalRequests) {
  auto notModified = Get(handler_, "/assets/", {{"If-Modified-Since", kMtimeText}});
  EXPECT_EQ(notModified.status, 304);
  // A 304 for a listing carries neither Last-Modified nor a body.
  EXPECT_FALSE(notModified.fields.Has("Last-Modified"));
  EXPECT_EQ(notModified.body, "");
  auto head = Get(handler_, "/assets/", {{"If-Modified-Since", kMtimeText}}, "HEAD");
  EXPECT_EQ(head.status, 304);
  // Only GET and HEAD, and only If-Modified-Since, count for a listing.
  EXPECT_EQ(Get(handler_, "/assets/", {{"If-Modified-Since", kMtimeText}}, "POST").status, 200);
  EXPECT_EQ(Get(handler_, "/assets/", {{"If-None-Match", "*"}}).status, 200);
  EXPECT_EQ(Get(handler_, "/assets/", {{"If-Match", "\"x\""}}).status, 200);
  // A date one second before the directory's time counts as modified, so the full listing is
  // returned.
  auto earlier =
      Get(handler_, "/assets/", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}});
  EXPECT_EQ(earlier.status, 200);
  EXPECT_NE(earlier.body.find("<a href=\"a.css\">a.css</a>"), std::string::npos);
}

TEST_F(StaticServerTest, EveryPathClosesItsDescriptors) {
  // Counting entries of /proc/self/fd is Linux-specific. An equal count before and after shows
  // that none of the requests below left a descriptor open.
  auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  auto before = openFds();
  Get(handler_, "/");
  Get(handler_, "/app.js", {}, "HEAD");
  Get(handler_, "/app.js", {{"Range", "bytes=0-0,1-1"}});
  Get(handler_, "/app.js", {{"Range", "bytes=9-"}});
  Get(handler_, "/app.js", {{"If-None-Match", "*"}});
  Get(handler_, "/app.js/");
  Get(handler_, "/assets");
  Get(handler_, "/assets/");
  Get(handler_, "/assets/", {{"If-Modified-Since", kMtimeText}});
  Get(handler_, "/docs/");
  Get(handler_, "/missing");
  EXPECT_EQ(openFds(), before);
}

// ReadDirectoryListing takes ownership of fd. On a non-directory it returns the errno value,
// leaves html empty and has already closed the descriptor, which F_GETFD then reports with -1.
TEST(DirectoryListing, ReadFailureReportsErrnoAndClosesTheDescriptor) {
  fileservertest::TempDir dir;
  dir.Write("file", "x");
  int fd = open(dir.Join("file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string html;
  EXPECT_EQ(fileserver::ReadDirectoryListing(fd, html), ENOTDIR);
  EXPECT_EQ(html, "");
  EXPECT_EQ(fcntl(fd, F_GETFD), -1); // already closed
}

// Names made only of unreserved and sub-delimiter characters pass through. A lone "*" is kept but
// "**" is encoded. A colon gets the "./" prefix, and "#" and "%" are percent-encoded.
TEST(ListingLink, Encoding) {
  struct Case {
    const char* name;
    const char* link;
  } cases[] = {
      {"plain-_.~$&+,;=@", "plain-_.~$&+,;=@"},
      {"*", "*"},
      {"**", "%2A%2A"},
      {"x:y/", "./x:y/"},
      {"dir/", "dir/"},
      {"a#b", "a%23b"},
      {"100%", "100%25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileserver::ListingLink(c.name), c.link) << c.name;
  }
}

// CleanRootedPath roots the path, collapses repeated slashes and ".", resolves ".." without
// climbing above "/", and drops a trailing slash. "..b" stays an ordinary name.
TEST(CleanPath, RootedAndJoined) {
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "/"},       {"/", "/"},
      {"//", "/"},     {"a", "/a"},
      {"/a/", "/a"},   {"/a//b/./c/../d/", "/a/b/d"},
      {"/../x", "/x"}, {"/a/../../b", "/b"},
      {"/..", "/"},    {"/a/..b", "/a/..b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fileserver::CleanRootedPath(c.path), c.clean) << c.path;
  }
  // JoinUnderRoot turns "/" into the root itself, or into "." when the root is empty, and does not
  // double the slash after a root ending in "/".
  EXPECT_EQ(fileserver::JoinUnderRoot("", "/"), ".");
  EXPECT_EQ(fileserver::JoinUnderRoot("", "/a/b"), "a/b");
  EXPECT_EQ(fileserver::JoinUnderRoot("root", "/"), "root");
  EXPECT_EQ(fileserver::JoinUnderRoot("root/", "/a"), "root/a");
  EXPECT_EQ(fileserver::JoinUnderRoot("/", "/a"), "/a");
}

} // namespace
