// HTTPS with the real binary: certificates, protocol versions, ALPN, and what goes wrong
// before the handshake.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support/server_process.h"
#include "support/tls_certs.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// The fixture holds only the shared certificate. Each test starts its own TestServer, some with
// other certificates.
class TlsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    certDir_ = new TempDir;
    certs_ = MakeCertificate(certDir_->Path(), "server", KeyForm::EcPkcs8);
  }
  static void TearDownTestSuite() {
    delete certDir_;
    certDir_ = nullptr;
  }
  static std::string url(const TestServer& s, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(s.port) + path;
  }

  static TempDir* certDir_;
  static CertFiles certs_;
};

TempDir* TlsTest::certDir_ = nullptr;
CertFiles TlsTest::certs_;

// The test server's start-up probe connects and closes, which the log reports as a failed
// handshake. Waits for that entry and returns how long the log is after it.
std::size_t logAfterProbe(const TestServer& s) {
  // The offset returned is the log length after the probe's EOF entry. Callers use
  // substr(logStart) to count only entries from their own connections.
  EXPECT_TRUE(WaitForLog(s.process, ": EOF\n"));
  return s.process.Stderr().size();
}

// -k accepts the self-signed certificate. Merging stderr puts any error text into the compared
// output.
std::string curl(const std::string& args, int* status = nullptr) {
  return RunCommand("curl -sk " + args + " 2>&1", status);
}

// Reading stdin from /dev/null makes s_client quit right after the handshake.
std::string opensslClient(int port, const std::string& args) {
  return RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + args +
                    " </dev/null 2>&1");
}

TEST_F(TlsTest, EachKeyFormStartsAndServes) {
  TempDir dir;
  for (KeyForm form : {KeyForm::RsaPkcs1, KeyForm::RsaPkcs8, KeyForm::EcSec1, KeyForm::EcPkcs8,
                       KeyForm::Ed25519}) {
    SCOPED_TRACE(KeyFormName(form));
    // Each key form gets its own certificate named after it, and the server must answer over
    // HTTP/2. The output is the page body followed by " 2" from -w.
    CertFiles files = MakeCertificate(dir.Path(), KeyFormName(form), form);
    TestServer s(TlsEnv(files));
    int status = -1;
    std::string out = curl("--http2 -w ' %{http_version}' " + url(s, "/"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "<!doctype html><title>start</title> 2");
  }
}

TEST_F(TlsTest, AlpnPrefersHttp2AndFallsBackToHttp1) {
  TestServer s(TlsEnv(certs_));
  struct Case {
    const char* flags;
    const char* version;
  } cases[] = {
      {"--http2", "2"},
      {"--http1.1", "1.1"},
      {"--http2 --no-alpn", "1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(curl(std::string(c.flags) + " -o /dev/null -w '%{http_version}' " + url(s, "/")),
              c.version)
        << c.flags;
  }
  // The server's order decides, whatever order the client offers them in.
  EXPECT_NE(opensslClient(s.port, "-alpn http/1.1,h2").find("ALPN protocol: h2"),
            std::string::npos);
  EXPECT_NE(opensslClient(s.port, "-alpn http/1.1,spdy/3").find("ALPN protocol: http/1.1"),
            std::string::npos);
  // When the client offers only unknown protocols, the handshake still completes without ALPN.
  EXPECT_NE(opensslClient(s.port, "-alpn spdy/3").find("No ALPN negotiated"), std::string::npos);
}

TEST_F(TlsTest, OnlyTls12AndTls13) {
  TestServer s(TlsEnv(certs_));
  EXPECT_NE(opensslClient(s.port, "-tls1_2").find("Protocol  : TLSv1.2"), std::string::npos);
  // The session block ("Protocol  : TLSv1.3") shows only once a session ticket has arrived
  // before the client quits; the handshake summary line is there whatever the timing.
  EXPECT_NE(opensslClient(s.port, "-tls1_3").find("New, TLSv1.3"), std::string::npos);

  int status = 0;
  // A curl capped at TLS 1.1 must fail. SECLEVEL=0 lets openssl itself offer TLS 1.1, so "Cipher
  // is (NONE)" shows that the server refused it.
  std::string out = curl("--tlsv1 --tls-max 1.1 " + url(s, "/"), &status);
  EXPECT_NE(status, 0) << out;
  std::string old = opensslClient(s.port, "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(old.find("Cipher is (NONE)"), std::string::npos) << old;
  EXPECT_TRUE(WaitForLog(s.process, "http: TLS handshake error from 127.0.0.1:"));
}

TEST_F(TlsTest, PlainHttpRequestGetsUnencryptedRefusal) {
  TestServer s(TlsEnv(certs_));
  const std::size_t logStart = logAfterProbe(s);
  const std::string refusal =
      "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  struct Case {
    std::string request;
    bool plain;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"POST /api/services HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]", true},
      {"PUT /api/services HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", false},  // just a failed handshake
      {"GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  std::size_t refusals = 0;
  for (const Case& c : cases) {
    int fd = Connect(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    std::string got = ReadUntilClose(fd);
    close(fd);
    if (c.plain) {
      ++refusals;
      EXPECT_EQ(got, refusal) << c.request;
    } else {
      EXPECT_EQ(got.find("Client sent"), std::string::npos) << c.request;
    }
  }
  // Every connection gets one entry; the refused ones give the reason.
  auto count = [&](const std::regex& re) {
    const std::string log = s.process.Stderr().substr(logStart);
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
  };
  const std::regex anyEntry(R"(http: TLS handshake error from 127\.0\.0\.1:\d+: )");
  // The loop polls up to 100 × 50 ms = 5 s for seven entries. The extra 100 ms lets any surplus
  // entry show up in the exact count.
  for (int i = 0; i < 100 && count(anyEntry) < std::size(cases); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(anyEntry), std::size(cases)) << s.process.Stderr();
  const std::regex refusalEntry(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from 127\.0\.0\.1:\d+: client sent an HTTP request to an HTTPS server\n)");
  // Only the five plain cases log the HTTP-to-HTTPS reason.
  EXPECT_EQ(count(refusalEntry), refusals) << s.process.Stderr();
}

TEST_F(TlsTest, ClientClosingBeforeHandshakeIsLoggedOnce) {
  TestServer s(TlsEnv(certs_));
  const std::size_t logStart = logAfterProbe(s);
  int fd = Connect(s.port);
  ASSERT_GE(fd, 0);
  // The client connects and closes without sending a byte.
  close(fd);
  for (int i = 0; i < 100 && s.process.Stderr().size() == logStart; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(100ms);
  const std::regex entry(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from 127\.0\.0\.1:\d+: EOF\n)");
  // regex_match on the whole tail requires exactly one EOF entry for the connection.
  EXPECT_TRUE(std::regex_match(s.process.Stderr().substr(logStart), entry)) << s.process.Stderr();
}

TEST_F(TlsTest, Http1RepliesOverTls) {
  // Long enough to be streamed: chunked for HTTP/1.1, ended by closing for HTTP/1.0.
  std::string services = "[";
  for (int i = 0; i < 400; ++i) {
    services += std::string(i ? "," : "") + "{\"href\":\"https://example.com/" +
                std::to_string(i) + "\"}";
  }
  services += "]";
  TestServer s(TlsEnv(certs_), services);
  TempDir out;
  const std::string big = s.Root() + "/big.bin";
  RunCommand("head -c 20000000 /dev/urandom > " + big);
  for (const char* version : {"--http1.1", "--http1.0"}) {
    SCOPED_TRACE(version);
    int status = -1;
    std::string body = curl(std::string(version) + " " + url(s, "/api/services"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, services);
    std::string got = out.Path() + "/big.bin";
    std::string meta = curl(std::string(version) + " -o " + got + " " + url(s, "/big.bin"), &status);
    EXPECT_EQ(status, 0) << meta;
    // The full 20,000,000-byte file must arrive unchanged for each HTTP version.
    EXPECT_TRUE(ReadFile(got) == ReadFile(big));
  }
}

TEST_F(TlsTest, UnusableCertificateEndsStartupSilently) {
  TempDir dir;
  CertFiles other = MakeCertificate(dir.Path(), "other", KeyForm::EcSec1);
  // This file holds only the key's contents, so it has no certificate block.
  const std::string onlyKey = dir.Write("only-key.pem", ReadFile(certs_.key));
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  } cases[] = {
      {"missing certificate file", dir.Path() + "/missing.pem", certs_.key},
      {"no certificate block", onlyKey, certs_.key},
      {"key of another certificate", certs_.cert, other.key},
      {"empty key path", certs_.cert, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    work.Write(".env", "");
    // Each case gets an empty .env and its own port and root. Start-up must then end with status 0
    // and no output.
    ServerProcess p;
    Env env = TlsEnv(CertFiles{c.cert, c.key});
    env["SERVER_ADDRESS"] = "127.0.0.1";
    env["SERVER_PORT"] = std::to_string(FreePort());
    env["ROOT_DIRECTORY"] = work.Path();
    ASSERT_TRUE(p.Start(work.Path(), env, 0));
    EXPECT_EQ(p.Wait(10s), 0);
    EXPECT_EQ(p.Stdout(), "");
    EXPECT_EQ(p.Stderr(), "");
  }
}

} // namespace
