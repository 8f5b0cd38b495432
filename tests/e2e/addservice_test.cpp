// Adding a service through the real binary, with curl as the client.

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "json/json.h"
#include "support/server_process.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Only compared byte for byte with the stored upload; nothing here parses it as an image.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "fake image data";

// Posts a form with curl; `fields` are curl -F arguments. Returns the reply body.
std::string curlAdd(const TestServer& s, const std::vector<std::string>& fields,
                    const std::string& query = "") {
  // The query is appended straight after the path, so callers pass it with its leading '?'.
  std::string cmd = "curl -s --max-time 30 http://127.0.0.1:" + std::to_string(s.port) +
                    "/api/services/add" + query;
  for (const auto& f : fields) {
    // The single quotes make the shell hand each field, with its '@', ';' and '=', to curl as one
    // -F argument.
    cmd += " -F '" + f + "'";
  }
  // The reply body is the command's output, since -s keeps curl quiet.
  return RunCommand(cmd);
}

// Waits until the server's standard output holds `lines` lines and returns it.
std::string stdoutLines(const TestServer& s, std::size_t lines) {
  std::string out;
  // Polls 200 times at 10 ms, about two seconds. On timeout it returns whatever output there is,
  // so the caller's ends_with check shows it.
  for (int i = 0; i < 200; ++i) {
    out = s.process.Stdout();
    if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= lines) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

json::Array decodeList(const std::string& text) {
  json::Value v;
  std::string error;
  // A decode error becomes a test failure. A value that decodes but is not an array gives an empty
  // array, which the callers' size checks catch.
  EXPECT_TRUE(json::Decode(text, v, error)) << error << ": " << text;
  return v.IsArray() ? std::get<json::Array>(v.v) : json::Array{};
}

std::string field(const json::Value& record, const std::string& key) {
  // std::get throws if the record is not an object or the member is not a string. A missing key
  // gives "<missing>", so comparisons fail with a readable value.
  const auto& obj = std::get<json::Object>(record.v);
  auto it = obj.find(key);
  return it == obj.end() ? "<missing>" : std::get<std::string>(it->second.v);
}

int countTempFiles(const std::string& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // rfind with position 0 only matches at the start, so this is a starts-with test for the form
    // parser's temporary files.
    if (e.path().filename().string().rfind("multipart-", 0) == 0) {
      ++n;
    }
  }
  return n;
}

TEST(AddServiceE2E, AddThenDuplicate) {
  TestServer s;
  std::string png = s.dir.Write("logo.png", kPng);
  std::string reply =
      curlAdd(s, {"img=@" + png, "href=https://mail.example.org/", "text=Mail"});
  // A successful add replies with the whole new list, the same bytes now in the services file.
  EXPECT_EQ(reply, ReadFile(s.ServicesFile()));
  // alt is the text plus "icon", and key has the version-4 UUID layout: 8-4-4-4-12 hex digits, the
  // third group starting with 4 and the fourth with 8, 9, a or b.
  std::regex shape(
      R"(\[\{"alt":"Mailicon","href":"https://mail.example.org/","img":"img/logo.png","key":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","text":"Mail"\}\])");
  EXPECT_TRUE(std::regex_match(reply, shape)) << reply;
  // The upload keeps its file name under the root's img directory, and the record stores that
  // relative img/ path.
  EXPECT_EQ(ReadFile(s.Root() + "/img/logo.png"), kPng);

  // The same href again: the list stays, the image is still overwritten.
  std::string before = ReadFile(s.ServicesFile());
  std::string other = s.dir.Write("logo2.png", "new image");
  // ";filename=logo.png" overrides the local name, so this upload targets the same destination as
  // the first.
  reply = curlAdd(s, {"img=@" + other + ";filename=logo.png", "href=https://mail.example.org/",
                      "text=Other"});
  // A duplicate is detected by href alone: the different text does not make it new.
  EXPECT_EQ(reply, R"({"status":"already exists"})");
  EXPECT_EQ(ReadFile(s.ServicesFile()), before);
  // The image is still overwritten, so the upload is stored before the duplicate check refuses the
  // record.
  EXPECT_EQ(ReadFile(s.Root() + "/img/logo.png"), "new image");

  // The API returns what was written.
  HttpReply r = Exchange(s.port, "GET /api/services HTTP/1.1\r\nHost: x\r\n\r\n");
  // GET /api/services returns the stored bytes unchanged.
  EXPECT_EQ(r.body, before);
}

TEST(AddServiceE2E, QueryStringHrefWinsAndFileNamesLoseTheirDirectories) {
  TestServer s;
  std::string png = s.dir.Write("x.png", kPng);
  // href comes both in the form and in the query string. The file name carries directories that
  // the stored name drops.
  std::string reply = curlAdd(s, {"img=@" + png + ";filename=a/b/logo.png", "href=from-form"},
                              "?href=from-query");
  json::Array list = decodeList(reply);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(field(list[0], "href"), "from-query");
  EXPECT_EQ(field(list[0], "img"), "img/logo.png");
  // No text field was sent, so alt is just the "icon" suffix on empty text.
  EXPECT_EQ(field(list[0], "alt"), "icon");
  EXPECT_TRUE(fs::exists(s.Root() + "/img/logo.png"));
}

TEST(AddServiceE2E, UploadFailuresPrintTheirLineAndChangeNothing) {
  TestServer s;
  std::string png = s.dir.Write("x.png", kPng);
  // Each failure prints exactly one line, so the nth case waits for n lines of output.
  std::size_t lines = 0;
  struct Case {
    std::vector<std::string> fields;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"href=x", "text=y"}, "error retrieving the file:  http: no such file\n"},
      {{"img=@" + png + ";filename=..", "href=a"},
       "Error creating destination file: open " + s.Root() + "/img/..: is a directory\n"},
      {{"img=@" + png + ";filename=.", "href=b"},
       "Error creating destination file: open " + s.Root() + "/img/.: is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A failed upload gets an empty reply.
    EXPECT_EQ(curlAdd(s, c.fields), "");
    std::string out = stdoutLines(s, ++lines);
    EXPECT_TRUE(out.ends_with(c.line)) << out;
  }
  // A request that is not multipart at all.
  std::string reply = RunCommand("curl -s --max-time 30 -d href=x http://127.0.0.1:" +
                                 std::to_string(s.port) + "/api/services/add");
  EXPECT_EQ(reply, "");
  std::string out = stdoutLines(s, ++lines);
  EXPECT_TRUE(out.ends_with(
      "error retrieving the file:  request Content-Type isn't multipart/form-data\n"))
      << out;
  // None of the failures touched the list, which is still the initial "[]".
  EXPECT_EQ(ReadFile(s.ServicesFile()), "[]");
}

TEST(AddServiceE2E, MissingUploadDirectoryIsNotCreated) {
  // The upload directory does not exist. The server reports the open error instead of creating the
  // directory, which the check below confirms.
  TestServer s(Env{{"IMG_UPLOAD_PATH", "/nonexistent-upload-dir"}});
  std::string png = s.dir.Write("logo.png", kPng);
  EXPECT_EQ(curlAdd(s, {"img=@" + png, "href=x"}), "");
  std::string out = stdoutLines(s, 1);
  EXPECT_EQ(out,
            "Error creating destination file: open /nonexistent-upload-dir/logo.png: no such file "
            "or directory\n");
  EXPECT_FALSE(fs::exists("/nonexistent-upload-dir"));
  EXPECT_EQ(ReadFile(s.ServicesFile()), "[]");
}

// The services file is removed, so reading the list fails after the image has been stored. The
// abort shows up as a logged panic, and the form's temporary spool file must still be removed.
TEST(AddServiceE2E, LargeImageWithMissingServicesFileLeavesNoTemporaryFile) {
  TestServer s;
  fs::remove(s.ServicesFile());
  // 11 << 20 adds 11,534,336 padding bytes, making the part large enough to be spooled to a
  // multipart- temporary file.
  std::string big = s.dir.Write("big.png", kPng + std::string(11 << 20, 'x'));
  EXPECT_EQ(curlAdd(s, {"img=@" + big, "href=x"}), "");
  // The image was stored before the list was read; the request was aborted and logged.
  EXPECT_EQ(fs::file_size(s.Root() + "/img/big.png"), fs::file_size(big));
  EXPECT_NE(s.process.Stderr().find("http: panic serving"), std::string::npos);
  EXPECT_EQ(countTempFiles(s.dir.Path()), 0);
}

TEST(AddServiceE2E, ConcurrentAddsAreAllKept) {
  TestServer s;
  std::string png = s.dir.Write("logo.png", kPng);
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    // i is captured by value; s and png are captured by reference, which holds because every
    // thread is joined below.
    threads.emplace_back([&, i] {
      curlAdd(s, {"img=@" + png + ";filename=logo" + std::to_string(i) + ".png",
                  "href=https://s" + std::to_string(i) + ".example/", "text=S"});
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  json::Array list = decodeList(ReadFile(s.ServicesFile()));
  // All 50 concurrent adds must survive, so no add may be lost to another one that read the list
  // at the same time.
  ASSERT_EQ(list.size(), 50u);
  std::set<std::string> hrefs;
  for (const auto& r : list) {
    hrefs.insert(field(r, "href"));
  }
  // Fifty distinct hrefs rule out one record being written twice while another is lost.
  EXPECT_EQ(hrefs.size(), 50u);
}

} // namespace
