// HTTP/2 over TLS with the real binary: settings, concurrency, containment per stream, large
// bodies both ways, and the connection preface.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support/server_process.h"
#include "support/tls_certs.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// All tests in the suite share one certificate, made once in SetUpTestSuite. SetUp starts a fresh
// TLS server for each test.
class Http2Test : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The directory is held on the heap so that it lives for the whole suite. The files named by
    // certs_ are inside it, so certs_ is usable only between SetUpTestSuite and TearDownTestSuite.
    certDir_ = new TempDir;
    certs_ = MakeCertificate(certDir_->Path(), "server", KeyForm::EcPkcs8);
  }
  static void TearDownTestSuite() {
    delete certDir_;
    certDir_ = nullptr;
  }
  // The unique_ptr stops each test's server when the fixture is destroyed. The next test then gets
  // a new process and a new port.
  void SetUp() override { server_ = std::make_unique<TestServer>(TlsEnv(certs_)); }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->port) + path;
  }
  // Sends `bytes` as the whole of an "h2" connection and reads until the server closes.
  void sendRaw(const std::string& bytes) const {
    // The bytes are first written to a file so that they can be piped into s_client. The 10 s
    // timeout bounds the wait if the server never closes, and the client's output is discarded so
    // only the server log is checked.
    std::string file = server_->dir.Write("raw.bin", bytes);
    RunCommand("timeout 10 openssl s_client -quiet -alpn h2 -connect 127.0.0.1:" +
               std::to_string(server_->port) + " < " + file + " > /dev/null 2>&1");
  }

  static TempDir* certDir_;
  static CertFiles certs_;
  std::unique_ptr<TestServer> server_;
};

TempDir* Http2Test::certDir_ = nullptr;
CertFiles Http2Test::certs_;

// cmp -s exits with 0 only for identical files. Because status starts at -1, a status left unset
// reads as a mismatch.
bool sameFile(const std::string& a, const std::string& b) {
  int status = -1;
  RunCommand("cmp -s " + a + " " + b, &status);
  return status == 0;
}

// This is the 24-byte HTTP/2 client connection preface. The length is given explicitly so the
// constructor takes exactly those bytes.
const std::string kPreface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

// The SETTINGS length is 30 because each of the niv=5 entries takes 6 bytes (5 × 6 = 30). The
// regex fixes both the values and the order the server sends them in.
TEST_F(Http2Test, FirstSettingsAndConnectionWindow) {
  std::string out = RunCommand("nghttp -nv " + url("/") + " 2>&1");
  const std::regex settings(
      R"(recv SETTINGS frame <length=30, flags=0x00, stream_id=0>\s+\(niv=5\)\s+)"
      R"(\[SETTINGS_MAX_FRAME_SIZE\(0x05\):1048576\]\s+)"
      R"(\[SETTINGS_MAX_CONCURRENT_STREAMS\(0x03\):250\]\s+)"
      R"(\[SETTINGS_MAX_HEADER_LIST_SIZE\(0x06\):1048896\]\s+)"
      R"(\[SETTINGS_HEADER_TABLE_SIZE\(0x01\):4096\]\s+)"
      R"(\[SETTINGS_INITIAL_WINDOW_SIZE\(0x04\):1048576\])");
  EXPECT_TRUE(std::regex_search(out, settings)) << out;
  // 65535 + 983041 = 1048576
  const std::regex window(
      R"(recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>\s+\(window_size_increment=983041\))");
  EXPECT_TRUE(std::regex_search(out, window)) << out;
}

TEST_F(Http2Test, TwoHundredFiftyStreamsAtOnce) {
  // One connection (-c 1) carries 250 streams at once (-m 250), which equals the advertised
  // MAX_CONCURRENT_STREAMS of 250. All 250 requests must succeed.
  std::string out = RunCommand("h2load -n 250 -c 1 -m 250 " + url("/") + " 2>&1");
  EXPECT_NE(out.find("250 total, 250 started, 250 done, 250 succeeded, 0 failed"),
            std::string::npos)
      << out;
}

TEST_F(Http2Test, FailingHandlerResetsOnlyItsStream) {
  // Removing the services file makes the /api/services handler fail.
  ASSERT_EQ(unlink(server_->ServicesFile().c_str()), 0);
  // Both requests travel on one connection. The test expects the failing request on stream 13 and
  // the page request on stream 15.
  std::string out =
      RunCommand("nghttp -nv " + url("/api/services") + " " + url("/") + " 2>&1");
  const std::regex reset(
      R"(recv RST_STREAM frame <length=4, flags=0x00, stream_id=13>\s+\(error_code=INTERNAL_ERROR\(0x02\)\))");
  EXPECT_TRUE(std::regex_search(out, reset)) << out;
  EXPECT_NE(out.find("(stream_id=15) :status: 200"), std::string::npos) << out;
  // Stream 13 never receives a :status, so it was reset before any headers were sent. Meanwhile
  // stream 15 on the same connection still got 200.
  EXPECT_EQ(out.find("(stream_id=13) :status"), std::string::npos) << out;

  // The log is written asynchronously, so the test waits for the entry before matching it. The
  // trailing \n\s*\S requires further non-blank output after the error line.
  ASSERT_TRUE(WaitForLog(server_->process, "http2: panic serving 127.0.0.1:"));
  const std::regex entry("http2: panic serving 127\\.0\\.0\\.1:\\d+: open " +
                         server_->ServicesFile() + ": no such file or directory\n\\s*\\S");
  EXPECT_TRUE(std::regex_search(server_->process.Stderr(), entry)) << server_->process.Stderr();

  // The server goes on serving.
  server_->dir.Write("services.json", "[]");
  EXPECT_EQ(RunCommand("curl -sk --http2 " + url("/api/services")), "[]");
}

TEST_F(Http2Test, LargeBodiesBothWaysArriveIntact) {
  TempDir out;
  const std::string file = server_->Root() + "/big.bin";
  // 67108864 bytes is 64 MiB of random data. It is placed under the server root so that it is
  // served as a static file.
  RunCommand("head -c 67108864 /dev/urandom > " + file);
  const std::string got = out.Path() + "/got.bin";
  int status = -1;
  // -w prints "2 200" (HTTP version 2 and status 200). Because stderr is merged in, any curl error
  // text would also break the equality.
  std::string meta = RunCommand("curl -sk --http2 -o " + got + " -w '%{http_version} %{http_code}' " +
                                    url("/big.bin") + " 2>&1",
                                &status);
  EXPECT_EQ(meta, "2 200");
  EXPECT_TRUE(sameFile(got, file)) << "64 MiB download differs";

  // POST /api/services stores the body and answers with it: 20 MiB through the request
  // body's flow control and back.
  const std::string upload = out.Path() + "/upload.bin";
  RunCommand("head -c 20971520 /dev/urandom > " + upload);
  const std::string echoed = out.Path() + "/echoed.bin";
  meta = RunCommand("curl -sk --http2 --data-binary @" + upload + " -o " + echoed +
                        " -w '%{http_version} %{http_code}' " + url("/api/services") + " 2>&1",
                    &status);
  EXPECT_EQ(meta, "2 200");
  EXPECT_TRUE(sameFile(echoed, upload)) << "20 MiB echo differs";
  // The stored file must match the upload as well as the echoed reply.
  EXPECT_TRUE(sameFile(server_->ServicesFile(), upload));
}

// Each case is a set of curl arguments plus regexes for the reply head. A doubled-slash path is
// redirected with 301 to its cleaned form, and the query is kept.
TEST_F(Http2Test, RoutingAndReplyDefaults) {
  struct Case {
    std::string args;
    std::vector<std::string> want;  // regexes the reply head must contain
  } cases[] = {
      {"'" + url("//api///services?x=1") + "'",
       {"^HTTP/2 301 \r\n", "\r\nlocation: /api/services\\?x=1\r\n"}},
      {"-X OPTIONS --request-target '*' " + url("/"),
       {"^HTTP/2 200 \r\n", "\r\ncontent-length: 0\r\n"}},
      {"-I " + url("/"), {"^HTTP/2 200 \r\n", "\r\ncontent-length: 35\r\n"}},
      {url("/api/services"),
       {"^HTTP/2 200 \r\n", "\r\ncontent-type: text/plain; charset=utf-8\r\n",
        "\r\ndate: \\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n",
        "\r\ncontent-length: 2\r\n"}},
  };
  for (const Case& c : cases) {
    // -D - writes the reply head to stdout, while the body goes to /dev/null.
    std::string out = RunCommand("curl -sk --http2 -D - -o /dev/null " + c.args);
    for (const std::string& want : c.want) {
      EXPECT_TRUE(std::regex_search(out, std::regex(want))) << c.args << " " << want << "\n" << out;
    }
  }
  // A path with a malformed escape is refused before routing.
  int status = 0;
  RunCommand("curl -sk --http2 -o /dev/null " + url("/a%zz"), &status);
  EXPECT_EQ(status, 92);  // HTTP/2 stream error
}

TEST_F(Http2Test, WrongPrefaceIsLogged) {
  // This preface is the valid one with "2.0" replaced by "1.1", so it is rejected while the
  // preface is being read.
  sendRaw("PRI * HTTP/1.1\r\n\r\nSM\r\n\r\n");
  EXPECT_TRUE(WaitForLog(server_->process,
                         "http2: server: error reading preface from client 127.0.0.1:"))
      << server_->process.Stderr();
}

TEST_F(Http2Test, MissingSettingsTimesOut) {
  auto start = std::chrono::steady_clock::now();
  sendRaw(kPreface);  // and no SETTINGS frame: the server closes after 2 s
  // The 8 s bound is below sendRaw's 10 s timeout. So it proves the server closed the connection,
  // not that timeout killed s_client.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(WaitForLog(server_->process, "timeout waiting for SETTINGS frames from 127.0.0.1:"))
      << server_->process.Stderr();
  // No preface error appears because the preface was valid. The failure is blamed only on the
  // missing SETTINGS frame.
  EXPECT_EQ(server_->process.Stderr().find("preface"), std::string::npos);
}

TEST_F(Http2Test, PlainConnectionsOfferNoHttp2) {
  // A TestServer built with no TLS settings serves plain HTTP, where prior-knowledge HTTP/2 must
  // not succeed.
  TestServer plain;
  std::string out = RunCommand("curl -s --http2-prior-knowledge -o /dev/null -w '%{http_code}' "
                               "http://127.0.0.1:" + std::to_string(plain.port) + "/ 2>&1");
  EXPECT_NE(out, "200");
  int fd = Connect(plain.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, kPreface));
  std::string reply = ReadUntilClose(fd);
  close(fd);
  // Over plain TCP the preface is parsed as an HTTP/1.1 request and refused with 400. rfind(…, 0)
  // == 0 is a starts-with test.
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
}

} // namespace
