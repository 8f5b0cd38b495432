/*
 * Tests api::AddService end to end against a temporary directory. Each test points
 * IMG_UPLOAD_PATH, SERVICES_FILE and TMPDIR at that directory, builds multipart bodies with the
 * helpers, and calls the handler through post(), which captures what the handler prints on
 * standard output. The tests check the JSON list the handler writes and returns, the stored image
 * files, the exact one-line messages printed on upload failures, the exceptions when the list file
 * is missing or empty, that concurrent requests all land in the list, and the UUID formatting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/addservice.h"
#include "api/uuid.h"
#include "json/json.h"
#include "support/recording_sink.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1 << 20;
// Every helper below writes parts with this boundary, so the bodies and this header must agree.
const char kType[] = "multipart/form-data; boundary=B0undary";

// Builds a part with only a Content-Disposition header. The trailing CRLF belongs to the delimiter
// before the next boundary line, not to the content.
std::string part(std::string_view disposition, std::string_view content) {
  std::string s = "--B0undary\r\nContent-Disposition: form-data; ";
  s += disposition;
  s += "\r\n\r\n";
  s += content;
  s += "\r\n";
  return s;
}

std::string field(std::string_view name, std::string_view value) {
  return part("name=\"" + std::string(name) + "\"", value);
}

// The handler reads the uploaded file from the field named "img".
std::string image(std::string_view fileName, std::string_view content) {
  return part("name=\"img\"; filename=\"" + std::string(fileName) + "\"", content);
}

// The closing delimiter. Bodies that leave it off end in the middle of the multipart input.
const std::string kClose = "--B0undary--\r\n";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct Result {
  testsupport::Reply reply;
  std::string out; // what the handler printed on standard output
};

// Runs the handler once, with standard output sent to a file for the call.
Result post(const fs::path& dir, std::string body, std::string_view contentType = kType,
            std::string query = "") {
  server::Request req;
  req.method = "POST";
  req.query = std::move(query);
  if (!contentType.empty()) {
    req.fields.Add("Content-Type", contentType);
  }
  testsupport::StringBody stream(std::move(body), 16384);
  req.body = &stream;

  fs::path outPath = dir / "stdout.txt";
  // Standard output is redirected at the descriptor level with dup2, so anything written to
  // descriptor 1 lands in the file. The original is restored on both the normal path and the
  // exception path.
  int outFd = ::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(outFd, STDOUT_FILENO);
  Result r;
  try {
    r.reply = testsupport::Serve(api::AddService, req);
  } catch (...) {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(outFd);
    // Rethrown so tests can expect RequestAborted.
    throw;
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(outFd);
  r.out = readFile(outPath);
  return r;
}

json::Array decodeList(std::string_view text) {
  json::Value v;
  std::string error;
  EXPECT_TRUE(json::Decode(text, v, error)) << error;
  // A non-array gives an empty list, so size checks fail instead of the test crashing on std::get.
  return v.IsArray() ? std::get<json::Array>(v.v) : json::Array{};
}

std::string str(const json::Object& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->second.IsString() ? std::get<std::string>(it->second.v) : "<none>";
}

// Lower-case hex only, with version nibble 4 and a variant character of 8, 9, a or b.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class AddServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so templ then holds the directory name.
    char templ[] = "/tmp/addservice-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    fs::create_directory(dir_ / "img");
    fs::create_directory(dir_ / "tmp");
    services_ = dir_ / "services.json";
    writeFile(services_, "[]");
    // The overwrite flag is 1, so each test replaces values left by earlier tests. The failure
    // test changes IMG_UPLOAD_PATH case by case.
    setenv("IMG_UPLOAD_PATH", (dir_ / "img").c_str(), 1);
    setenv("SERVICES_FILE", services_.c_str(), 1);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    // Only TMPDIR is unset here; the next SetUp resets the other two.
    unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }

  fs::path dir_;
  fs::path services_;
};

TEST_F(AddServiceTest, AddsARecordAndStoresTheImage) {
  Result r = post(dir_, field("href", "https://mail.example/") + field("text", "Mail") +
                            image("mail.png", "PNG\r\nbytes") + kClose);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.reply.status, 200);
  // The reply body is the whole list, byte for byte as written to the services file.
  EXPECT_EQ(r.reply.body, readFile(services_));
  EXPECT_EQ(readFile(dir_ / "img" / "mail.png"), "PNG\r\nbytes");

  json::Array list = decodeList(r.reply.body);
  ASSERT_EQ(list.size(), 1u);
  const auto& rec = std::get<json::Object>(list[0].v);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec) {
    keys.push_back(k);
  }
  // The test expects the record's keys in this sorted order. "key" is not sent in the request, so
  // the handler generates it.
  EXPECT_EQ(keys, (std::vector<std::string>{"alt", "href", "img", "key", "text"}));
  EXPECT_EQ(str(rec, "href"), "https://mail.example/");
  EXPECT_EQ(str(rec, "text"), "Mail");
  // alt is the text followed by "icon"; with no text it is just "icon".
  EXPECT_EQ(str(rec, "alt"), "Mailicon");
  EXPECT_EQ(str(rec, "img"), "img/mail.png");
  EXPECT_TRUE(std::regex_match(str(rec, "key"), kUuidV4)) << str(rec, "key");
  EXPECT_TRUE(r.reply.body.starts_with(R"([{"alt":"Mailicon","href":"https://mail.example/",)"
                                       R"("img":"img/mail.png","key":")"))
      << r.reply.body;
}

TEST_F(AddServiceTest, KeepsOtherRecordsAndRefusesAListedHref) {
  // Existing entries must survive, including null and a non-string href. 2.50 is expected back as
  // 2.5, so the file is re-encoded rather than appended to.
  writeFile(services_, R"([null,{"href":"https://a.example/","x":[1,2.50]},{"href":7}])");
  // The href "7" is a string, so it does not match the number 7 already listed.
  Result added = post(dir_, field("href", "7") + image("b.png", "one") + kClose);
  EXPECT_EQ(added.out, "");
  json::Array list = decodeList(readFile(services_));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list[0].IsNull());
  EXPECT_TRUE(readFile(services_).starts_with(
      R"([null,{"href":"https://a.example/","x":[1,2.5]},{"href":7},{"alt":"icon","href":"7",)"));

  std::string before = readFile(services_);
  Result dup = post(dir_, field("href", "https://a.example/") + image("b.png", "two") + kClose);
  EXPECT_EQ(dup.out, "");
  EXPECT_EQ(dup.reply.body, R"({"status":"already exists"})");
  EXPECT_EQ(readFile(services_), before);
  // The refused request still overwrote b.png, replacing "one" with "two".
  EXPECT_EQ(readFile(dir_ / "img" / "b.png"), "two"); // stored before the test

  // Letter case and a trailing "/" make a different href.
  Result other = post(dir_, field("href", "https://A.example") + image("c.png", "x") + kClose);
  // Five entries means the four earlier ones plus this one, so href matching is exact and
  // case-sensitive.
  EXPECT_EQ(decodeList(other.reply.body).size(), 5u);
}

TEST_F(AddServiceTest, QueryValuesWinAndMissingFieldsAreEmpty) {
  // The query's href replaces the body field, and %20 is decoded to a space.
  Result r = post(dir_, field("href", "from-body") + image("q.png", "x") + kClose, kType,
                  "href=from%20query&x=1");
  json::Array list = decodeList(r.reply.body);
  ASSERT_EQ(list.size(), 1u);
  const auto& rec = std::get<json::Object>(list[0].v);
  EXPECT_EQ(str(rec, "href"), "from query");
  EXPECT_EQ(str(rec, "text"), "");
  EXPECT_EQ(str(rec, "alt"), "icon");

  // Two requests without any href: the second finds the first.
  Result first = post(dir_, image("n1.png", "x") + kClose);
  Result second = post(dir_, image("n2.png", "x") + kClose);
  EXPECT_EQ(decodeList(first.reply.body).size(), 2u);
  EXPECT_EQ(second.reply.body, R"({"status":"already exists"})");
}

TEST_F(AddServiceTest, StoresUnderTheLastPathElement) {
  // Only "/" separates path elements: a trailing slash is dropped, and backslashes stay part of
  // the name.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/logo.png", "logo.png"},
      {"dir/icon.svg/", "icon.svg"},
      {"C:\\x\\y.png", "C:\\x\\y.png"},
  };
  for (const auto& [fileName, stored] : cases) {
    // Each case also uses its file name as the href, so the three records never collide.
    Result r = post(dir_, field("href", fileName) + image(fileName, fileName) + kClose);
    EXPECT_EQ(r.out, "") << fileName;
    EXPECT_EQ(readFile(dir_ / "img" / stored), fileName);
    json::Array list = decodeList(r.reply.body);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(str(std::get<json::Object>(list.back().v), "img"), std::string("img/") + stored);
  }
}

TEST_F(AddServiceTest, UploadFailuresPrintOneLineAndReplyEmpty) {
  const std::string img = (dir_ / "img").string();
  struct Case {
    std::string body;
    std::string contentType;
    std::string uploadPath; // IMG_UPLOAD_PATH for the call
    std::string line;
  };
  // Every case expects status 200, an empty body, an unchanged list and this exact printed line.
  // The two spaces after "file:" are part of the message.
  const Case cases[] = {
      {"a=1&img=x", "application/x-www-form-urlencoded", img,
       "error retrieving the file:  request Content-Type isn't multipart/form-data\n"},
      {field("href", "h") + field("text", "t") + kClose, kType, img,
       "error retrieving the file:  http: no such file\n"},
      {part("name=\"img\"; filename=\"\"", "x") + kClose, kType, img,
       "error retrieving the file:  http: no such file\n"},
      // The line shows the second reading's failure, over what the first left unread.
      {image("x.png", "x") + "--B0undary\r\nbroken header\r\n\r\n" + kClose, kType, img,
       "error retrieving the file:  http: no such file\n"},
      {image("x.png", "x") + "--B0undary\r\nbroken header\r\n\r\n\r\n" +
           "--B0undary\r\nbroken header\r\n\r\n" + kClose,
       kType, img, "error retrieving the file:  malformed MIME header line: \"broken header\"\n"},
      {image("x.png", "x"), kType, img, "error retrieving the file:  multipart: NextPart: EOF\n"},
      {image("x.png", "x") + kClose, kType, img + "/missing",
       "Error creating destination file: open " + img +
           "/missing/x.png: no such file or directory\n"},
      {image("..", "x") + kClose, kType, img,
       "Error creating destination file: open " + img + "/..: is a directory\n"},
      {image(".", "x") + kClose, kType, img,
       "Error creating destination file: open " + img + "/.: is a directory\n"},
      {image("///", "x") + kClose, kType, img,
       "Error creating destination file: open " + img + "//: is a directory\n"},
      {image("full", "x") + kClose, kType, "/dev",
       "Error copying file: write /dev/full: no space left on device\n"},
  };
  for (const Case& c : cases) {
    setenv("IMG_UPLOAD_PATH", c.uploadPath.c_str(), 1);
    Result r = post(dir_, c.body, c.contentType);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.reply.status, 200);
    EXPECT_EQ(r.reply.body, "");
    EXPECT_EQ(readFile(services_), "[]");
  }
  // No case leaves a file behind, not even a partial one.
  EXPECT_TRUE(fs::is_empty(dir_ / "img"));
  // The handler does not create a missing upload directory.
  EXPECT_FALSE(fs::exists(dir_ / "img" / "missing"));
}

TEST_F(AddServiceTest, UnsetUploadPathStoresAtTheRoot) {
  unsetenv("IMG_UPLOAD_PATH");
  // A name that cannot be created at "/" by an ordinary user or that names a directory.
  Result r = post(dir_, image("tmp", "x") + kClose);
  EXPECT_EQ(r.out, "Error creating destination file: open /tmp: is a directory\n");
}

TEST_F(AddServiceTest, SecondReadingFindsTheImageAfterTooManyParts) {
  std::string body;
  // The image comes after 1001 plain fields, and the handler must still find and store it.
  for (int i = 0; i < 1001; ++i) {
    body += field("f", "v");
  }
  body += field("href", "late") + image("late.png", "L") + kClose;
  Result r = post(dir_, body);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(dir_ / "img" / "late.png"), "L");
  json::Array list = decodeList(r.reply.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(str(std::get<json::Object>(list[0].v), "href"), "late");
}

TEST_F(AddServiceTest, LargeImageIsStoredWholeThroughATemporaryFile) {
  // The marked first and last bytes catch truncation or a shifted offset at either end.
  std::string big(12 * kMiB, 'i');
  big[0] = 'A';
  big.back() = 'Z';
  Result r = post(dir_, field("href", "big") + image("big.png", big) + kClose);
  EXPECT_EQ(r.out, "");
  // EXPECT_TRUE on == avoids printing 12 MiB of text when the check fails.
  EXPECT_TRUE(readFile(dir_ / "img" / "big.png") == big);
  // The temporary file is gone once the image is in place.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(AddServiceTest, MissingServicesFileAbortsAndLeavesNoTemporaryFile) {
  fs::remove(services_);
  std::string big(11 * kMiB, 'b');
  // A missing list file makes the handler throw RequestAborted instead of replying. The temporary
  // file is still removed, and the image already written stays.
  EXPECT_THROW(post(dir_, field("href", "h") + image("big.png", big) + kClose),
               server::RequestAborted);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  EXPECT_EQ(fs::file_size(dir_ / "img" / "big.png"), big.size()); // the image stays
  EXPECT_FALSE(fs::exists(services_));

  // An empty list file also aborts the request and is left empty, not replaced.
  writeFile(services_, "");
  EXPECT_THROW(post(dir_, image("b.png", "x") + kClose), server::RequestAborted);
  EXPECT_EQ(readFile(services_), "");
}

TEST_F(AddServiceTest, ConcurrentAddsAreAllKept) {
  constexpr int kAdds = 50;
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(kAdds);
  std::vector<std::string> replies(kAdds);
  for (int i = 0; i < kAdds; ++i) {
    // Each thread builds its own request and body, captures i by value, and writes only its own
    // slot of `replies`, so the vectors need no locking.
    threads.emplace_back([&, i] {
      server::Request req;
      req.method = "POST";
      req.fields.Add("Content-Type", kType);
      std::string n = std::to_string(i);
      testsupport::StringBody stream(field("href", "h" + n) + image("i" + n + ".png", n) + kClose,
                                     97);
      req.body = &stream;
      replies[i] = testsupport::Serve(api::AddService, req).body;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  json::Array list = decodeList(readFile(services_));
  // Exactly 50 entries shows that no update of the list lost another thread's record.
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kAdds));
  std::set<std::string> hrefs;
  std::set<std::string> keys;
  for (const auto& v : list) {
    hrefs.insert(str(std::get<json::Object>(v.v), "href"));
    keys.insert(str(std::get<json::Object>(v.v), "key"));
  }
  EXPECT_EQ(hrefs.size(), static_cast<std::size_t>(kAdds));
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kAdds));
  for (int i = 0; i < kAdds; ++i) {
    EXPECT_EQ(readFile(dir_ / "img" / ("i" + std::to_string(i) + ".png")), std::to_string(i));
    EXPECT_FALSE(replies[i].empty());
  }
}

TEST(Uuid, SetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // All-ones input shows the version nibble forced to 4 and the variant cleared to b. All-zeros
  // input shows them set to 4 and 8.
  EXPECT_EQ(api::FormatUuidV4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(api::FormatUuidV4(zeros), "00000000-0000-4000-8000-000000000000");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = api::NewUuid();
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    seen.insert(id);
  }
  // All 100 generated ids are distinct.
  EXPECT_EQ(seen.size(), 100u);
}

} // namespace
