/*
 * Tests multipart/form-data reading. Each case builds a body from small part helpers, serves it
 * through a StringBody in chunks of a chosen size, and runs ReadForm over a BodyBuffer to get a
 * Form or an error string. Running the same body at 1 byte, 7 bytes and 1 MiB per read checks that
 * delimiters split across reads are still found. The cases cover Content-Type parsing, malformed
 * bodies, delimiter variants, which parts count as form data, file names, quoted-printable
 * decoding, part, header and size limits, spilling large files to one temporary file, and resuming
 * after a failed reading.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "formdata/form.h"
#include "support/recording_sink.h"

namespace {

using testsupport::StringBody;

constexpr std::int64_t kMiB = 1 << 20;
const char kType[] = "multipart/form-data; boundary=XyZ";

// Headers passed in must end with their own CRLF, so the CRLF added here makes the blank line. The
// CRLF after the content belongs to the next delimiter, not to the value.
std::string part(std::string_view headers, std::string_view content) {
  std::string s = "--XyZ\r\n";
  s += headers;
  s += "\r\n";
  s += content;
  s += "\r\n";
  return s;
}

std::string field(std::string_view name, std::string_view value) {
  return part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n", value);
}

// File parts get a filename parameter and an image/png Content-Type, which the tests read back
// from the part's header.
std::string file(std::string_view name, std::string_view fileName, std::string_view content) {
  return part("Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
                  std::string(fileName) + "\"\r\nContent-Type: image/png\r\n",
              content);
}

// The close delimiter that ends the body; anything after it is epilogue.
const std::string kClose = "--XyZ--\r\n";

struct Outcome {
  bool ok = false;
  std::string error;
  formdata::Form form;
};

// Builds a request holding only a query and, unless empty, a Content-Type, then has
// testsupport::Run carry ReadForm through and report success. The error text and the form are kept
// even on failure.
Outcome read(std::string body, std::string_view contentType = kType, std::size_t chunk = 1 << 20,
             std::int64_t maxMemory = 10 * kMiB, std::string query = "") {
  server::Request req;
  req.query = std::move(query);
  if (!contentType.empty()) {
    req.fields.Add("Content-Type", contentType);
  }
  StringBody stream(std::move(body), chunk);
  formdata::BodyBuffer buffer(stream);
  Outcome out;
  out.ok = testsupport::Run(formdata::ReadForm(req, buffer, maxMemory, out.form, out.error));
  return out;
}

// Sizes the string from the part's recorded size and reads it back from offset 0, whether the
// content is held in memory or in the temporary file.
std::string contentOf(const formdata::FilePart& p) {
  std::string out(static_cast<std::size_t>(p.size), '\0');
  std::int64_t got = p.ReadAt(std::span<char>(out), 0);
  EXPECT_EQ(got, p.size);
  return out;
}

// One byte splits every delimiter across reads, seven bytes gives uneven splits, and 1 MiB hands
// small bodies over in one read.
const std::size_t kChunkSizes[] = {1, 7, 1 << 20};

TEST(ReadForm, ReadsFieldsAndFilesWhateverTheChunkSize) {
  // The preamble and the "--XyZ-not-a-delimiter" line are skipped. The file content contains a
  // CRLF that must stay part of the content.
  std::string body = "preamble line\r\n--XyZ-not-a-delimiter\r\n" + field("text", "Mail") +
                     field("href", "https://a.example/") + file("img", "logo.png", "PNG\r\ndata") +
                     field("text", "second") + kClose + "epilogue";
  for (std::size_t chunk : kChunkSizes) {
    Outcome r = read(body, kType, chunk, 10 * kMiB, "href=q&x=1");
    ASSERT_TRUE(r.ok) << r.error << " chunk " << chunk;
    EXPECT_EQ(r.form.values.at("text"), (std::vector<std::string>{"Mail", "second"}));
    // Query values come before body values under the same name, so Value("href") returns "q".
    EXPECT_EQ(r.form.values.at("href"), (std::vector<std::string>{"q", "https://a.example/"}));
    EXPECT_EQ(r.form.Value("href"), "q");
    EXPECT_EQ(r.form.Value("x"), "1");
    EXPECT_EQ(r.form.Value("missing"), "");
    const formdata::FilePart* img = r.form.File("img");
    ASSERT_NE(img, nullptr);
    EXPECT_TRUE(img->InMemory());
    EXPECT_EQ(img->fileName, "logo.png");
    EXPECT_EQ(img->header.Get("Content-Type"), "image/png");
    EXPECT_EQ(contentOf(*img), "PNG\r\ndata");
    // File finds only file parts, so a name that has only values gives nullptr.
    EXPECT_EQ(r.form.File("text"), nullptr);
  }
}

TEST(ReadForm, ContentTypeErrors) {
  struct Case {
    const char* contentType;
    const char* error;
  };
  // An empty or unterminated boundary parameter fails as a wrong Content-Type, while a quoted
  // empty boundary gets its own message.
  const Case cases[] = {
      {"", "request Content-Type isn't multipart/form-data"},
      {"application/x-www-form-urlencoded", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=XyZ", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=\"x", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; charset=utf-8", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "multipart: boundary is empty"},
  };
  for (const Case& c : cases) {
    Outcome r = read(field("a", "1") + kClose, c.contentType, 1 << 20, 10 * kMiB, "q=1");
    EXPECT_FALSE(r.ok) << c.contentType;
    EXPECT_EQ(r.error, c.error) << c.contentType;
    // The query's values are there whatever the body.
    EXPECT_EQ(r.form.Value("q"), "1");
    EXPECT_EQ(r.form.Value("a"), "");
  }
  // Media type and parameter names match regardless of case.
  Outcome r = read(field("a", "1") + kClose, "Multipart/Form-Data; Boundary=XyZ");
  EXPECT_TRUE(r.ok) << r.error;
}

TEST(ReadForm, BodyErrors) {
  struct Case {
    std::string body;
    const char* error; // the message, or its beginning when it ends in "..."
  };
  // A body that ends before any delimiter reports NextPart EOF, while one that ends inside a part
  // reports unexpected EOF. Header lines need a colon and a name without spaces, a folded line may
  // not come first, and junk after the close delimiter is rejected.
  const Case cases[] = {
      {"", "multipart: NextPart: EOF"},
      {"just a preamble\r\n--XyZ", "multipart: NextPart: EOF"},
      {field("a", "1"), "unexpected EOF"},
      {"--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue\r\n--XyZ",
       "unexpected EOF"},
      {"--XyZ\r\nContent-Disposition: form-data; name=a\r\n", "unexpected EOF"},
      {"--XyZ\r\nno colon here\r\n\r\nx\r\n" + kClose, "malformed MIME header line: ..."},
      {"--XyZ\r\n folded first\r\n\r\nx\r\n" + kClose, "malformed MIME header initial line: ..."},
      {"--XyZ\r\nBad Name: x\r\n\r\nx\r\n" + kClose, "malformed MIME header line: ..."},
      {"--XyZ\r\n: x\r\n\r\nx\r\n" + kClose, "malformed MIME header line: ..."},
      {field("a", "1") + "--XyZ--junk\r\n", "multipart: ..."},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : kChunkSizes) {
      Outcome r = read(c.body, kType, chunk);
      EXPECT_FALSE(r.ok) << c.body;
      std::string_view want = c.error;
      if (want.ends_with("...")) {
        want.remove_suffix(3);
        EXPECT_TRUE(r.error.starts_with(want)) << r.error << " for " << c.body;
      } else {
        EXPECT_EQ(r.error, want) << c.body;
      }
      // On these body errors nothing read from parts is left in the form.
      EXPECT_TRUE(r.form.values.empty());
      EXPECT_TRUE(r.form.files.empty());
    }
  }
}

TEST(ReadForm, DelimiterLineVariants) {
  struct Case {
    std::string body;
    std::vector<std::string> values; // of "a"
  };
  // A boundary followed by another character such as "W" is not a delimiter. Neither is one
  // followed by blanks and then more text, as in "\tz".
  const Case cases[] = {
      // Trailing blanks on delimiter lines, and a close delimiter without a line break.
      {"--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ  \r\n"
       "Content-Disposition: form-data; name=a\r\n\r\n2\r\n--XyZ-- \t",
       {"1", "2"}},
      // Bare line feeds throughout, including inside the content.
      {"preamble\n--XyZ\nContent-Disposition: form-data; name=a\n\nline1\r\nline2\n--XyZ\n"
       "Content-Disposition: form-data; name=a\n\n\n--XyZ--\n",
       {"line1\r\nline2", ""}},
      // Text that only looks like a delimiter stays in the content.
      {field("a", "x\r\n--XyZW\r\n--XyZ\tz\r\n--Xy") + kClose, {"x\r\n--XyZW\r\n--XyZ\tz\r\n--Xy"}},
      // A part without header fields or content, straight followed by the next delimiter.
      {"--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=a\r\n\r\nb\r\n--XyZ--",
       {"", "b"}},
      // A close delimiter as the first line: an empty form.
      {"--XyZ--\r\n", {}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : kChunkSizes) {
      Outcome r = read(c.body, kType, chunk);
      ASSERT_TRUE(r.ok) << r.error << " for " << c.body;
      if (c.values.empty()) {
        EXPECT_TRUE(r.form.values.empty());
      } else {
        EXPECT_EQ(r.form.values.at("a"), c.values) << c.body << " chunk " << chunk;
      }
    }
  }
}

TEST(ReadForm, SkipsPartsThatAreNotFormData) {
  // Kept parts have a form-data Content-Disposition with exactly one non-empty name. Attachments,
  // missing, empty or repeated names, and parts without the field are skipped. An empty filename
  // makes the part a value, and the disposition type and parameter names match in any case, so "6"
  // and "7" both end up under "a".
  std::string body = part("Content-Disposition: attachment; name=\"a\"\r\n", "1") +
                     part("Content-Disposition: form-data\r\n", "2") +
                     part("Content-Disposition: form-data; name=\"\"\r\n", "3") +
                     part("Content-Disposition: form-data; name=\"a\"; name=\"b\"\r\n", "4") +
                     part("Content-Type: text/plain\r\n", "5") +
                     part("Content-Disposition: form-data; name=a; filename=\"\"\r\n", "6") +
                     part("content-disposition: FORM-DATA; NAME=a\r\n", "7") + kClose;
  Outcome r = read(body);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.form.values.size(), 1u);
  EXPECT_EQ(r.form.values.at("a"), (std::vector<std::string>{"6", "7"}));
  EXPECT_TRUE(r.form.files.empty());
}

TEST(ReadForm, FileNamesAndHeaders) {
  // File names come from the RFC 2231 extended form, from joined continuations or from the plain
  // parameter, then are cut to their last slash-separated element; backslashes are not separators.
  // The last part uses folded header lines and an extra field that is read back
  // case-insensitively.
  std::string body =
      part("Content-Disposition: form-data; name=img; filename*=utf-8''%C3%A9.png\r\n", "a") +
      part("Content-Disposition: form-data; name=img; filename*0=\"dir/lo\"; "
           "filename*1=\"go.png\"\r\n",
           "b") +
      file("img", "a/b/logo.png", "c") + file("img", "dir/", "d") + file("img", "///", "e") +
      file("img", "..", "f") + file("img", "C:\\x\\y.png", "g") +
      part("Content-Disposition: form-data;\r\n name=doc;\r\n\tfilename=x.txt\r\nX-A: 1\r\n", "h") +
      kClose;
  Outcome r = read(body);
  ASSERT_TRUE(r.ok) << r.error;
  const auto& imgs = r.form.files.at("img");
  std::vector<std::string> names;
  for (const auto& p : imgs) {
    names.push_back(p.fileName);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"\xC3\xA9.png", "logo.png", "logo.png", "dir", "/",
                                             "..", "C:\\x\\y.png"}));
  const formdata::FilePart* doc = r.form.File("doc");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->fileName, "x.txt");
  EXPECT_EQ(doc->header.Get("x-a"), "1");
  EXPECT_EQ(contentOf(*doc), "h");
}

// Trailing slashes are trimmed before the element is taken. A name made only of slashes becomes
// "/", and dot names are kept as they are.
TEST(LastPathElement, KeepsTheLastElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"logo.png", "logo.png"}, {"a/b/logo.png", "logo.png"}, {"/abs/x", "x"},
      {"dir/", "dir"},          {"a//b//", "b"},              {"/", "/"},
      {"///", "/"},             {"..", ".."},                 {"a/..", ".."},
      {".", "."},               {"a\\b", "a\\b"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(formdata::LastPathElement(in), want) << in;
  }
}

TEST(ReadForm, DecodesQuotedPrintableInAnyCase) {
  // The Content-Transfer-Encoding value matches in any case and soft line breaks are removed.
  // base64 is left undecoded. The field is dropped from the file part's header once its content is
  // decoded.
  std::string body =
      part("Content-Disposition: form-data; name=t\r\nContent-Transfer-Encoding: Quoted-Printable\r\n",
           "caf=C3=A9 soft=\r\nbreak") +
      part("Content-Disposition: form-data; name=f; filename=f.txt\r\n"
           "content-transfer-encoding: QUOTED-PRINTABLE\r\n",
           "=41=42") +
      part("Content-Disposition: form-data; name=raw\r\nContent-Transfer-Encoding: base64\r\n",
           "=41") +
      kClose;
  for (std::size_t chunk : kChunkSizes) {
    Outcome r = read(body, kType, chunk);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.form.Value("t"), "caf\xC3\xA9 softbreak");
    EXPECT_EQ(r.form.Value("raw"), "=41");
    ASSERT_NE(r.form.File("f"), nullptr);
    EXPECT_EQ(contentOf(*r.form.File("f")), "AB");
    EXPECT_FALSE(r.form.File("f")->header.Has("Content-Transfer-Encoding"));
  }
}

// Skipped parts count toward the limit too: 1000 parts in all, half of them values, succeed, and
// one part more fails.
TEST(ReadForm, PartCountLimit) {
  std::string thousand;
  for (int i = 0; i < 1000; ++i) {
    thousand += i % 2 == 0 ? field("f", "v") : part("X-Skipped: yes\r\n", "s");
  }
  Outcome ok = read(thousand + kClose);
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.form.values.at("f").size(), 500u);

  Outcome tooMany = read(thousand + part("X-Skipped: yes\r\n", "") + kClose);
  EXPECT_FALSE(tooMany.ok);
  EXPECT_EQ(tooMany.error, "multipart: message too large");
}

TEST(ReadForm, HeaderLineLimitCountsEarlierFileParts) {
  auto headers = [](int n) {
    std::string h = "Content-Disposition: form-data; name=f; filename=a.txt\r\n";
    for (int i = 1; i < n; ++i) {
      h += "X-H: " + std::to_string(i) + "\r\n";
    }
    return h;
  };
  auto fieldHeaders = [](int n) {
    std::string h = "Content-Disposition: form-data; name=v\r\n";
    for (int i = 1; i < n; ++i) {
      h += "X-H: 1\r\n";
    }
    return h;
  };
  struct Case {
    std::string body;
    bool ok;
  };
  // One part may carry 10000 header lines, and 10001 fails. Lines of file parts stay counted for
  // later parts, so after a 6000-line file part the next part may have 4000 lines but not 4001,
  // whether it is a value or a file. Two 9000-line value parts succeed because value parts do not
  // accumulate.
  const Case cases[] = {
      {part(headers(10000), "x") + kClose, true},
      {part(headers(10001), "x") + kClose, false},
      // Field parts' lines do not add up; file parts' lines do.
      {part(fieldHeaders(9000), "x") + part(fieldHeaders(9000), "y") + kClose, true},
      {part(headers(6000), "x") + part(fieldHeaders(4000), "y") + kClose, true},
      {part(headers(6000), "x") + part(fieldHeaders(4001), "y") + kClose, false},
      {part(headers(6000), "x") + part(headers(4001), "y") + kClose, false},
  };
  for (const Case& c : cases) {
    Outcome r = read(c.body);
    EXPECT_EQ(r.ok, c.ok) << r.error;
    if (!c.ok) {
      EXPECT_EQ(r.error, "multipart: message too large");
    }
  }
}

TEST(ReadForm, SizeBudgetCoversFieldsAndHeaders) {
  // maxMemory 0 leaves 10 MiB for everything but file contents on disk.
  std::string big(10 * kMiB, 'v');
  // A value of exactly 10 MiB does not fit because its header bytes count too; 1000 bytes less
  // leaves room for them.
  Outcome tooBig = read(field("a", big) + kClose, kType, 1 << 20, 0);
  EXPECT_FALSE(tooBig.ok);
  EXPECT_EQ(tooBig.error, "multipart: message too large");

  Outcome fits = read(field("a", std::string(10 * kMiB - 1000, 'v')) + kClose, kType, 1 << 20, 0);
  EXPECT_TRUE(fits.ok) << fits.error;

  // Each 6 MiB header fits on its own, but two together exceed the 10 MiB left for headers and
  // values, so header bytes are budgeted across parts.
  std::string longHeader = "Content-Disposition: form-data; name=a\r\nX-Long: " +
                           std::string(6 * kMiB, 'h') + "\r\n";
  Outcome headers = read(part(longHeader, "1") + part(longHeader, "2") + kClose, kType, 1 << 20, 0);
  EXPECT_FALSE(headers.ok);
  EXPECT_EQ(headers.error, "multipart: message too large");
}

// Points TMPDIR at a fresh directory for each test so that temporary files can be counted and
// their removal checked. TearDown restores or unsets the previous value.
class TempDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    char templ[] = "/tmp/formdata-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    const char* old = std::getenv("TMPDIR");
    hadTmpdir_ = old != nullptr;
    oldTmpdir_ = old != nullptr ? old : "";
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmpdir_) {
      setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string dir_;
  std::string oldTmpdir_;
  bool hadTmpdir_ = false;
};

TEST_F(TempDirTest, LargeImageGoesToOneTemporaryFileThatTheFormRemoves) {
  // The varying byte pattern makes misplaced or lost chunks change the comparison.
  std::string image(12 * kMiB, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<char>(i * 131 % 251);
  }
  {
    // 12 MiB exceeds the default 10 MiB memory allowance, so only the large image goes to disk.
    Outcome r = read(file("small", "s.png", "tiny") + file("img", "big.png", image) +
                     file("img2", "big2.png", "second\r\n--XyZ is content") + kClose);
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> names = tempFiles();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("multipart-"));
    EXPECT_NE(names[0].find_first_of("0123456789"), std::string::npos);
    // The name is "multipart-", 10 characters, followed only by digits.
    EXPECT_EQ(names[0].find_first_not_of("0123456789", 10), std::string::npos);

    const formdata::FilePart* img = r.form.File("img");
    ASSERT_NE(img, nullptr);
    EXPECT_FALSE(img->InMemory());
    EXPECT_EQ(img->size, static_cast<std::int64_t>(image.size()));
    EXPECT_TRUE(contentOf(*img) == image);
    EXPECT_TRUE(r.form.File("small")->InMemory());
    // Files after a large one still fit in memory.
    EXPECT_TRUE(r.form.File("img2")->InMemory());
    EXPECT_EQ(contentOf(*r.form.File("img2")), "second\r\n--XyZ is content");
    EXPECT_EQ(img->file->Path(), dir_ + "/" + names[0]);
  }
  // Destroying the form at the end of the scope above removed the temporary file.
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(TempDirTest, FilesShareTheMemoryAllowanceAndOneTemporaryFile) {
  // With maxMemory 1000, "a" (600) fits and leaves 400, and "b" (600) goes to disk. "c" (300) fits
  // in the remaining 400. "d" (2000) goes to disk, into the same temporary file object as "b".
  std::string body = file("a", "a", std::string(600, 'a')) + file("b", "b", std::string(600, 'b')) +
                     file("c", "c", std::string(300, 'c')) + file("d", "d", std::string(2000, 'd')) +
                     kClose;
  for (std::size_t chunk : kChunkSizes) {
    Outcome r = read(body, kType, chunk, 1000);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.form.File("a")->InMemory());
    EXPECT_FALSE(r.form.File("b")->InMemory());
    EXPECT_TRUE(r.form.File("c")->InMemory());
    EXPECT_FALSE(r.form.File("d")->InMemory());
    EXPECT_EQ(contentOf(*r.form.File("b")), std::string(600, 'b'));
    EXPECT_EQ(contentOf(*r.form.File("d")), std::string(2000, 'd'));
    EXPECT_EQ(r.form.File("b")->file, r.form.File("d")->file);
    EXPECT_EQ(tempFiles().size(), 1u);
  }
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(TempDirTest, FailedReadingRemovesTheTemporaryFileAtOnce) {
  std::string body = file("img", "big.png", std::string(5000, 'x')) + field("a", "unfinished");
  // The body ends inside the value after the spilled file. The temporary file is gone before the
  // Outcome is destroyed.
  Outcome r = read(body, kType, 1 << 20, 1000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "unexpected EOF");
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(r.form.files.empty());
}

TEST_F(TempDirTest, UnusableTemporaryDirectoryFailsTheReading) {
  // TMPDIR names a directory that does not exist, so creating the temporary file fails and the
  // open error, with path and reason, becomes the reading's error.
  setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  Outcome r = read(file("img", "big.png", std::string(5000, 'x')) + kClose, kType, 1 << 20, 1000);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("open " + dir_ + "/missing/multipart-")) << r.error;
  EXPECT_TRUE(r.error.ends_with(": no such file or directory")) << r.error;
}

// The 1001st part exceeds the 1000-part limit. The first reading stops with the query values
// present and nothing from after that point. A second ReadForm on the same buffer resumes there,
// skipping the rest of that part as preamble, so it sees "text" and "img" but no "f".
TEST(ReadForm, SecondReadingContinuesWhereTheFirstStopped) {
  std::string body;
  for (int i = 0; i < 1001; ++i) {
    body += field("f", std::to_string(i));
  }
  body += field("text", "after") + file("img", "logo.png", "PNG") + kClose;
  for (std::size_t chunk : kChunkSizes) {
    server::Request req;
    req.fields.Add("Content-Type", kType);
    req.query = "href=q";
    StringBody stream(body, chunk);
    formdata::BodyBuffer buffer(stream);
    formdata::Form form;
    std::string error;
    EXPECT_FALSE(testsupport::Run(formdata::ReadForm(req, buffer, 10 * kMiB, form, error)));
    EXPECT_EQ(error, "multipart: message too large");
    EXPECT_EQ(form.Value("href"), "q");
    EXPECT_EQ(form.File("img"), nullptr);

    // The rest of the 1001st part is a preamble to the second reading.
    formdata::Form second;
    // The request is reused, so the second form again gets the query's values, and the larger
    // allowance lets the reading finish.
    ASSERT_TRUE(testsupport::Run(formdata::ReadForm(req, buffer, 32 * kMiB, second, error))) << error;
    EXPECT_EQ(second.Value("href"), "q");
    EXPECT_EQ(second.Value("text"), "after");
    EXPECT_EQ(second.values.count("f"), 0u);
    ASSERT_NE(second.File("img"), nullptr);
    EXPECT_EQ(contentOf(*second.File("img")), "PNG");
  }
}

} // namespace
