/*
 * Tests the replies of the static file handler through Get, which sends one request with optional
 * header fields and a method and returns the status, header fields and body. The fixture serves a
 * fresh temporary directory holding four small files. Tests cover plain replies and HEAD, single
 * and multiple byte ranges with their errors, conditional request fields, If-Range, choosing the
 * content type by extension or by content, and Last-Modified. parseByteranges checks a
 * multipart/byteranges body and splits it so its parts can be compared one by one.
 */
#include "serve_helpers.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using fileservertest::Get;
using namespace std::string_literals;

constexpr const char* kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT"; // TempDir's default mtime
// One second before kMtimeText, to show that modification times are compared at whole-second
// precision.
constexpr const char* kEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kDigits = "0123456789";

class FileReplyTest : public ::testing::Test {
protected:
  // dir_ is declared before handler_, so the directory exists when the handler is built. Files
  // written after construction, here and inside tests, are still served.
  FileReplyTest() : handler_(fileservertest::StaticHandler(dir_.Path())) {
    dir_.Write("index.html", "<!doctype html><p>start</p>");
    dir_.Write("digits.txt", kDigits);
    dir_.Write("abc.txt", "abc");
    dir_.Write("empty.txt", "");
  }

  fileservertest::TempDir dir_;
  server::Handler handler_;
};

TEST_F(FileReplyTest, StartPageHeaders) {
  auto r = Get(handler_, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.fields.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.fields.Get("Last-Modified"), kMtimeText);
  EXPECT_EQ(r.fields.Get("Accept-Ranges"), "bytes");
  // The start page "/" is served from index.html, whose content is 27 bytes.
  EXPECT_EQ(r.fields.Get("Content-Length"), "27");
  EXPECT_EQ(r.body, "<!doctype html><p>start</p>");
  // Replies carry no ETag, so the entity tags in the conditional tests below can never match.
  EXPECT_FALSE(r.fields.Has("ETag"));
  EXPECT_FALSE(r.fields.Has("Cache-Control"));
}

TEST_F(FileReplyTest, EveryMethodGetsTheFileAndHeadNoBody) {
  auto get = Get(handler_, "/digits.txt");
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    auto r = Get(handler_, "/digits.txt", {}, method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, kDigits) << method;
  }
  auto head = Get(handler_, "/digits.txt", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.fields.Get("Content-Length"), "10");
  EXPECT_EQ(head.fields.Get("Content-Type"), get.fields.Get("Content-Type"));
  EXPECT_EQ(head.fields.Get("Last-Modified"), get.fields.Get("Last-Modified"));
}

// Every seventh byte changes letter, so a misplaced or repeated chunk would not compare equal, and
// the reply carries an exact Content-Length rather than chunked transfer.
TEST_F(FileReplyTest, LargeFileIsSentWholeWithExactLength) {
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  dir_.Write("big.txt", big);
  auto r = Get(handler_, "/big.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.fields.Get("Content-Length"), "100000");
  EXPECT_EQ(r.body, big);
  EXPECT_FALSE(r.fields.Has("Transfer-Encoding"));
}

// Ranges are clamped to the file ("8-100" gives 8-9), and a suffix longer than the file yields the
// whole file as 206. An overlapping pair or an empty range list is answered with the full file as
// 200. On an empty file the range is ignored, even the unsatisfiable "5-9".
TEST_F(FileReplyTest, SingleRanges) {
  struct Case {
    const char* file;
    const char* range;
    int status;
    const char* contentRange;
    std::string body;
  } cases[] = {
      {"/digits.txt", "bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"/digits.txt", "bytes=3-5", 206, "bytes 3-5/10", "345"},
      {"/digits.txt", "bytes=7-", 206, "bytes 7-9/10", "789"},
      {"/digits.txt", "bytes=8-100", 206, "bytes 8-9/10", "89"},
      {"/abc.txt", "bytes=-5", 206, "bytes 0-2/3", "abc"},
      {"/digits.txt", "bytes=-2", 206, "bytes 8-9/10", "89"},
      {"/digits.txt", "bytes=0-,0-", 200, "", kDigits},
      {"/digits.txt", "bytes=", 200, "", kDigits},
      {"/empty.txt", "bytes=0-", 200, "", ""},
      {"/empty.txt", "bytes=5-9", 200, "", ""},
  };
  for (const Case& c : cases) {
    auto r = Get(handler_, c.file, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.fields.Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.fields.Get("Content-Length"), std::to_string(c.body.size())) << c.range;
    EXPECT_EQ(r.fields.Get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    EXPECT_EQ(r.fields.Get("Accept-Ranges"), "bytes") << c.range;
  }
}

TEST_F(FileReplyTest, RangeErrors) {
  struct Case {
    const char* range;
    std::string body;
    const char* contentRange;
  } cases[] = {
      {"bytes=10-", "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=20-30,40-", "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", "invalid range\n", ""},
      {"items=0-1", "invalid range\n", ""},
      {"bytes=1", "invalid range\n", ""},
  };
  for (const Case& c : cases) {
    auto r = Get(handler_, "/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, 416) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.fields.Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r.fields.Get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    EXPECT_EQ(r.fields.Get("X-Content-Type-Options"), "nosniff") << c.range;
    EXPECT_FALSE(r.fields.Has("Last-Modified")) << c.range;
    EXPECT_FALSE(r.fields.Has("Accept-Ranges")) << c.range;
  }
}

struct Part {
  std::string contentRange;
  std::string contentType;
  std::string bytes;
};

// Splits a multipart/byteranges body at `boundary`; fails the test on a malformed body.
std::vector<Part> parseByteranges(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  std::string delimiter = "--" + boundary;
  std::size_t pos = 0;
  EXPECT_EQ(body.compare(0, delimiter.size() + 2, delimiter + "\r\n"), 0);
  pos = delimiter.size() + 2;
  std::string closing = "\r\n" + delimiter + "--\r\n";
  EXPECT_TRUE(body.ends_with(closing));
  while (pos < body.size()) {
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) {
      ADD_FAILURE() << "part without a header end";
      break;
    }
    Part part;
    std::string head = body.substr(pos, headEnd - pos);
    std::string crPrefix = "Content-Range: ";
    std::string ctPrefix = "\r\nContent-Type: ";
    std::size_t ct = head.find(ctPrefix);
    EXPECT_EQ(head.compare(0, crPrefix.size(), crPrefix), 0) << head;
    part.contentRange = head.substr(crPrefix.size(), ct - crPrefix.size());
    part.contentType = head.substr(ct + ctPrefix.size());
    std::size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    part.bytes = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(part);
    // Stops at the closing delimiter; otherwise the scan skips CRLF, the delimiter and its CRLF to
    // reach the next part's head.
    if (body.compare(next, closing.size(), closing) == 0) {
      break;
    }
    pos = next + 2 + delimiter.size() + 2;
  }
  return parts;
}

TEST_F(FileReplyTest, MultipleRangesAsByteranges) {
  std::string content;
  for (int i = 0; i < 5000; ++i) {
    content += static_cast<char>('A' + i % 26);
  }
  dir_.Write("letters.txt", content);
  // Parts come back in request order without merging: the overlapping 0-1 and 1-2 stay separate,
  // and the suffix -3 of 5000 bytes becomes 4997-4999.
  auto r = Get(handler_, "/letters.txt", {{"Range", "bytes=4000-4999, 0-1,1-2,-3"}});
  ASSERT_EQ(r.status, 206);
  std::string_view type = r.fields.Get("Content-Type");
  std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary(type.substr(prefix.size()));
  EXPECT_EQ(boundary.size(), 60u);
  // The boundary is 60 lower-case hex digits.
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.fields.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.fields.Has("Content-Range"));

  auto parts = parseByteranges(r.body, boundary);
  ASSERT_EQ(parts.size(), 4u);
  struct Want {
    const char* contentRange;
    std::string bytes;
  } want[] = {{"bytes 4000-4999/5000", content.substr(4000)},
              {"bytes 0-1/5000", "AB"},
              {"bytes 1-2/5000", "BC"},
              {"bytes 4997-4999/5000", content.substr(4997)}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].contentRange, want[i].contentRange) << i;
    EXPECT_EQ(parts[i].contentType, "text/plain; charset=utf-8") << i;
    EXPECT_EQ(parts[i].bytes, want[i].bytes) << i;
  }

  // A fresh boundary for every reply; HEAD announces the same length and sends nothing.
  auto head = Get(handler_, "/letters.txt", {{"Range", "bytes=4000-4999, 0-1,1-2,-3"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.fields.Get("Content-Length"), r.fields.Get("Content-Length"));
  // The boundary changes between the two replies, but both have 60 digits, so the GET and HEAD
  // lengths still agree.
  EXPECT_NE(head.fields.Get("Content-Type"), r.fields.Get("Content-Type"));
}

TEST_F(FileReplyTest, SmallMultipartBodyExact) {
  auto r = Get(handler_, "/digits.txt", {{"Range", "bytes=0-1,4-5"}});
  ASSERT_EQ(r.status, 206);
  // 31 is the length of "multipart/byteranges; boundary=".
  std::string boundary(r.fields.Get("Content-Type").substr(31));
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n01\r\n--" +
                     boundary +
                     "\r\nContent-Range: bytes 4-5/10\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n45\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.fields.Get("Content-Length"), std::to_string(want.size()));
}

// "If-None-Match: *" on an existing file gives 304 for GET and HEAD but 412 for other methods.
// If-None-Match takes precedence over If-Modified-Since even though its tags never match.
// "If-Match: *" passes, while a specific tag fails. An If-Modified-Since equal to the file time
// gives 304, and an If-Unmodified-Since a second earlier gives 412.
TEST_F(FileReplyTest, ConditionalRequests) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    bool hasBody;
  } cases[] = {
      {"inm star get", "GET", {{"If-None-Match", "*"}}, 304, false},
      {"inm star head", "HEAD", {{"If-None-Match", "*"}}, 304, false},
      {"inm star post", "POST", {{"If-None-Match", "*"}}, 412, false},
      {"inm tags beat ims",
       "GET",
       {{"If-None-Match", "\"a\", W/\"b\""}, {"If-Modified-Since", kMtimeText}},
       200,
       true},
      {"if-match tag", "GET", {{"If-Match", "\"a\""}}, 412, false},
      {"if-match star", "GET", {{"If-Match", "*"}}, 200, true},
      {"ims equal", "GET", {{"If-Modified-Since", kMtimeText}}, 304, false},
      {"ims a second earlier", "GET", {{"If-Modified-Since", kEarlier}}, 200, true},
      {"ius earlier", "PUT", {{"If-Unmodified-Since", kEarlier}}, 412, false},
  };
  for (const Case& c : cases) {
    auto r = Get(handler_, "/digits.txt", c.fields, c.method);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.hasBody && std::string(c.method) != "HEAD" ? kDigits : "") << c.name;
    // Last-Modified is sent even on 304 and 412 replies, which drop the content headers instead.
    EXPECT_EQ(r.fields.Get("Last-Modified"), kMtimeText) << c.name;
    if (c.status == 304 || c.status == 412) {
      EXPECT_FALSE(r.fields.Has("Content-Type")) << c.name;
      EXPECT_FALSE(r.fields.Has("Accept-Ranges")) << c.name;
    }
    if (c.status == 304) {
      EXPECT_FALSE(r.fields.Has("Content-Length")) << c.name;
    }
  }
}

TEST_F(FileReplyTest, IfRangeDecidesWhetherRangeApplies) {
  // A tag never matches, so the full file is sent. An equal date lets the range apply, and an
  // earlier date does not. For POST the range applies regardless of If-Range.
  auto tag = Get(handler_, "/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(tag.status, 200);
  EXPECT_EQ(tag.body, kDigits);
  auto same = Get(handler_, "/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", kMtimeText}});
  EXPECT_EQ(same.status, 206);
  EXPECT_EQ(same.body, "01");
  auto older = Get(handler_, "/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}});
  EXPECT_EQ(older.status, 200);
  auto post = Get(handler_, "/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, "POST");
  EXPECT_EQ(post.status, 206);
}

TEST_F(FileReplyTest, ContentTypeByExtensionOrSniffing) {
  // Files without an extension are typed by their content: a PNG signature, an HTML tag after
  // leading blanks in any case, plain text, control bytes (octet-stream) and an empty file (plain
  // text). The extension lookup is case-insensitive.
  dir_.Write("picture", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00\x00\x0DIHDR"s);
  dir_.Write("page", "  <HTML><body>x</body>");
  dir_.Write("notes", "just some words\n");
  dir_.Write("blob", "ab\x01\x02"s);
  dir_.Write("nothing", "");
  dir_.Write("APP.JS", "let x = 1;");
  dir_.Write("data.json", "\x89PNG\x0D\x0A\x1A\x0A"s); // the extension wins over content
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/picture", "image/png"},
      {"/page", "text/html; charset=utf-8"},
      {"/notes", "text/plain; charset=utf-8"},
      {"/blob", "application/octet-stream"},
      {"/nothing", "text/plain; charset=utf-8"},
      {"/APP.JS", "text/javascript; charset=utf-8"},
      {"/data.json", "application/json"},
  };
  for (const Case& c : cases) {
    auto r = Get(handler_, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.fields.Get("Content-Type"), c.type) << c.path;
  }
  // Sniffing does not disturb what is sent afterwards.
  auto r = Get(handler_, "/blob", {{"Range", "bytes=1-2"}});
  EXPECT_EQ(r.body, "b\x01"s);
}

TEST_F(FileReplyTest, EpochModificationTimeHasNoLastModified) {
  // A modification time of zero suppresses Last-Modified, and If-Modified-Since is then ignored,
  // so the full file comes back with 200.
  dir_.Write("old.txt", "old", 0);
  auto r = Get(handler_, "/old.txt", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.fields.Has("Last-Modified"));
  EXPECT_EQ(r.body, "old");
}

} // namespace
