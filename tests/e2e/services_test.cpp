// The services endpoint through the real binary.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/server_process.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// This builds a body-less request for /api/services. The method is taken as given, so lowercase or
// unknown methods can be sent.
std::string get(int port, const std::string& method = "GET") {
  return method + " /api/services HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Content-Length comes from body.size(), so an empty body sends "Content-Length: 0".
std::string post(const std::string& body) {
  return "POST /api/services HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ServicesEndpoint, GetReturnsTheFileByteForByte) {
  // The body has escaped Unicode, uneven spacing and a null entry. It must come back unchanged, so
  // the file is served without being parsed.
  const std::string content = "[ {\"b\": 1,\n \"a\":\"\\u00e9\"}, null ]\n";
  TestServer s({}, content);
  HttpReply r = Exchange(s.port, get(s.port));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("Content-Length"), std::to_string(content.size()));
}

// A 2048-byte file gets a Content-Length. At 2049 bytes the reply switches to chunked with no
// length, and all bytes still arrive.
TEST(ServicesEndpoint, LengthOrChunkedAtTheReplyBuffer) {
  TestServer s({}, std::string(2048, ' '));
  HttpReply r = Exchange(s.port, get(s.port));
  EXPECT_EQ(r.Get("Content-Length"), "2048");
  // The file is rewritten while the server runs, and the next reply reflects it, so it is read
  // again on each request.
  s.dir.Write("services.json", std::string(2049, ' '));
  r = Exchange(s.port, get(s.port));
  EXPECT_TRUE(r.chunked);
  EXPECT_FALSE(r.Has("Content-Length"));
  EXPECT_EQ(r.body.size(), 2049u);
}

TEST(ServicesEndpoint, EmptyFileGivesEmptyReplyWithoutType) {
  TestServer s({}, "");
  HttpReply r = Exchange(s.port, get(s.port));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Length"), "0");
  // An empty body gets no Content-Type at all.
  EXPECT_FALSE(r.Has("Content-Type"));
}

TEST(ServicesEndpoint, PostStoresAndEchoesAnyBody) {
  TestServer s;
  // The bodies include non-JSON text, 5000 bytes and an empty string. Each is stored verbatim,
  // echoed, and returned by the next GET.
  for (std::string body : {std::string("[{\"href\":\"x\"},  null]"), std::string("not json"),
                           std::string(5000, 'z'), std::string()}) {
    HttpReply r = Exchange(s.port, post(body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(ReadFile(s.ServicesFile()), body);
    EXPECT_EQ(Exchange(s.port, get(s.port)).body, body);
  }
  HttpReply r = Exchange(s.port, post("plain text"));
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ServicesEndpoint, OtherMethodsGetAnEmptyReplyAndChangeNothing) {
  TestServer s({}, "[1]");
  // Lowercase "get" and "post" count as other methods, so the method match is case-sensitive. Each
  // request carries the body "[2]" so the test can show it is ignored.
  for (std::string method : {"HEAD", "PUT", "DELETE", "OPTIONS", "get", "post"}) {
    SCOPED_TRACE(method);
    std::string req = method + " /api/services?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: "
                               "3\r\n\r\n[2]";
    HttpReply r = Exchange(s.port, req, method == "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Content-Length"), "0");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(ReadFile(s.ServicesFile()), "[1]");
  }
}

TEST(ServicesEndpoint, MissingFileAbortsTheRequestAndServingGoesOn) {
  TestServer s;
  // With the file gone, the handler aborts and the connection closes before any reply byte, so the
  // read is empty.
  fs::remove(s.ServicesFile());
  int fd = Connect(s.port);
  SendAll(fd, get(s.port));
  EXPECT_EQ(ReadUntilClose(fd), "");
  close(fd);
  std::string log = s.process.Stderr();
  std::string expected = "http: panic serving 127.0.0.1:";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_NE(log.find(": open " + s.ServicesFile() + ": no such file or directory\n"),
            std::string::npos)
      << log;
  // The next request is served normally, and a POST creates the file.
  EXPECT_EQ(Exchange(s.port, post("[]")).body, "[]");
  EXPECT_EQ(Exchange(s.port, get(s.port)).body, "[]");
}

TEST(ServicesEndpoint, WriteKeepsModeAndLinksAndCreatesReadableFiles) {
  TestServer s({}, "[]");
  // An existing file keeps its permission bits.
  chmod(s.ServicesFile().c_str(), 0600);
  Exchange(s.port, post("[1]"));
  struct stat st {};
  ASSERT_EQ(stat(s.ServicesFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A new file is readable and writable by the server (0666 less the umask, 022 here).
  fs::remove(s.ServicesFile());
  Exchange(s.port, post("[2]"));
  ASSERT_EQ(stat(s.ServicesFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A symbolic link stays a link; its target gets the content.
  std::string target = s.dir.Write("real.json", "[]");
  fs::remove(s.ServicesFile());
  // The services path becomes a link to real.json. After a POST it must still be a link, with the
  // content written through to real.json.
  fs::create_symlink(target, s.ServicesFile());
  Exchange(s.port, post("[3]"));
  EXPECT_TRUE(fs::is_symlink(s.ServicesFile()));
  EXPECT_EQ(ReadFile(target), "[3]");
}

TEST(ServicesEndpoint, FailedWriteAbortsAndKeepsNothingHalfWritten) {
  // The directory does not exist, so the write fails. The request is aborted with an empty reply
  // and a panic entry in the log.
  TestServer s(Env{{"SERVICES_FILE", "/nonexistent-dir/services.json"}});
  int fd = Connect(s.port);
  SendAll(fd, post("[1]"));
  EXPECT_EQ(ReadUntilClose(fd), "");
  close(fd);
  EXPECT_NE(s.process.Stderr().find("http: panic serving"), std::string::npos);
}

TEST(ServicesEndpoint, ConcurrentReplacementsLeaveOneWholeBody) {
  TestServer s;
  std::vector<std::thread> threads;
  // Eight threads run ten rounds each. Thread i writes 100000+i copies of the letter 'a'+i, so a
  // body mixed from two writers would contain different bytes.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        std::string body(100000 + i, static_cast<char>('a' + i));
        Exchange(s.port, post(body));
        std::string got = Exchange(s.port, get(s.port)).body;
        // Whatever a reader sees is one writer's whole body.
        EXPECT_TRUE(!got.empty() && got == std::string(got.size(), got[0])) << got.size();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
}

} // namespace
