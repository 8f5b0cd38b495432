// Start-up of the real binary: the ".env" file, settings precedence, the listening address.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/server_process.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// The TCP ports process `pid` listens on, read from /proc.
std::vector<int> listeningPorts(pid_t pid) {
  // The fd links of a socket read "socket:[N]". substr(8, size-9) drops the 8-character prefix and
  // the closing bracket, so "socket:[12345]" gives "12345".
  std::set<std::string> inodes;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256];
      // readlink does not NUL-terminate, so one byte is left free for the terminator.
      ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 0) {
        target[n] = 0;
        std::string t(target);
        if (t.rfind("socket:[", 0) == 0) {
          inodes.insert(t.substr(8, t.size() - 9));
        }
      }
    }
    closedir(d);
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first row of each table is a header.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string sl, local, remote, state, queues, tr, retr, uid, timeout, inode;
      // The fields are read in /proc/net/tcp column order, with the inode in the tenth field.
      ss >> sl >> local >> remote >> state >> queues >> tr >> retr >> uid >> timeout >> inode;
      // State 0A is LISTEN. The local port is hex after the colon, so "0100007F:1F90" gives 8080.
      if (state == "0A" && inodes.count(inode) > 0) {
        ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

std::map<std::string, std::string> baseEnv(const TempDir& dir, int port) {
  return {{"ROOT_DIRECTORY", dir.Path()},
          {"SERVER_ADDRESS", "127.0.0.1"},
          {"SERVER_PORT", std::to_string(port)},
          {"SERVICES_FILE", dir.Path() + "/services.json"}};
}

TEST(Startup, MissingEnvFileIsFatal) {
  TempDir dir;
  ServerProcess p;
  ASSERT_TRUE(p.Start(dir.Path(), baseEnv(dir, FreePort()), 0));
  EXPECT_EQ(p.Wait(10s), 1);
  // regex_match covers the whole stderr, so exactly one timestamped line must be printed.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} error loading \.env file\n)");
  EXPECT_TRUE(std::regex_match(p.Stderr(), line)) << p.Stderr();
  EXPECT_EQ(p.Stdout(), "");
}

TEST(Startup, SyntaxErrorInEnvFileIsFatal) {
  TempDir dir;
  // The key "A-B" contains a dash, which makes the file fail to parse.
  dir.Write(".env", "A-B=1\n");
  ServerProcess p;
  ASSERT_TRUE(p.Start(dir.Path(), baseEnv(dir, FreePort()), 0));
  EXPECT_EQ(p.Wait(10s), 1);
  EXPECT_NE(p.Stderr().find("error loading .env file"), std::string::npos);
}

TEST(Startup, EnvironmentWinsOverEnvFile) {
  TempDir dir;
  int port = FreePort();
  // The file's port would fail to bind; the environment's is used. The services file comes
  // from ".env" because the environment does not set it.
  dir.Write(".env", "SERVER_PORT=not-a-port\nSERVICES_FILE=" + dir.Path() + "/from-env-file.json\n");
  dir.Write("from-env-file.json", "[\"file\"]");
  auto env = baseEnv(dir, port);
  env.erase("SERVICES_FILE");
  ServerProcess p;
  ASSERT_TRUE(p.Start(dir.Path(), env, port)) << p.Stderr();
  HttpReply r = Exchange(port, "GET /api/services HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.body, "[\"file\"]");
}

// A first server holds the port so the "already in use" case can fail. Every bad address or port
// must exit with 0 and print nothing, and the first server must keep running.
TEST(Startup, UnusableAddressExitsZeroSilently) {
  TempDir dir;
  dir.Write(".env", "");
  int port = FreePort();
  ServerProcess first;
  ASSERT_TRUE(first.Start(dir.Path(), baseEnv(dir, port), port));
  struct Case {
    std::string address;
    std::string port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", std::to_string(port)},  // already in use
      {"::1", "80"},                        // IPv6 without brackets
      {"127.0.0.1", "70000"},
      {"127.0.0.1", "no-such-service"},
      {"no-such-host.invalid", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + ":" + c.port);
    auto env = baseEnv(dir, 0);
    env["SERVER_ADDRESS"] = c.address;
    env["SERVER_PORT"] = c.port;
    ServerProcess second;
    ASSERT_TRUE(second.Start(dir.Path(), env, 0));
    EXPECT_EQ(second.Wait(20s), 0);
    EXPECT_EQ(second.Stderr(), "");
    EXPECT_EQ(second.Stdout(), "");
  }
  EXPECT_TRUE(first.Running());
}

TEST(Startup, EmptyPortLetsTheSystemChoose) {
  TempDir dir;
  dir.Write(".env", "");
  auto env = baseEnv(dir, 0);
  // With an empty port and address the system picks the port. The loop polls up to 200 × 10 ms = 2
  // s for the listening socket to appear.
  env["SERVER_PORT"] = "";
  env["SERVER_ADDRESS"] = "";
  ServerProcess p;
  ASSERT_TRUE(p.Start(dir.Path(), env, 0));
  std::vector<int> ports;
  for (int i = 0; i < 200 && ports.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    ports = listeningPorts(p.Pid());
  }
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_GT(ports[0], 0);
  HttpReply r = Exchange(ports[0], "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
}

TEST(Startup, TlsOnlyWhenExactlyTrue) {
  // None of these values is exactly "true", so TLS stays off. The bogus CERT_FILE is never used
  // and plain OPTIONS * answers 200.
  for (std::string value : {"True", "1", "yes", "true "}) {
    SCOPED_TRACE(value);
    TestServer s(Env{{"ENABLE_TLS", value}, {"CERT_FILE", "/no/such/cert.pem"}});
    HttpReply r = Exchange(s.port, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200);
  }
}

TEST(Startup, TrailingBlanksInEnvFileValueSelectTls) {
  TempDir dir;
  int port = FreePort();
  // Unlike "true " set in the environment, the file's "true   " still enables TLS. The missing
  // certificate then ends start-up.
  dir.Write(".env", "ENABLE_TLS=true   \nCERT_FILE=/no/such/cert.pem\nKEY_FILE=/no/such/key.pem\n");
  ServerProcess p;
  ASSERT_TRUE(p.Start(dir.Path(), baseEnv(dir, port), 0));
  // HTTPS was chosen, and the missing certificate ends start-up silently with status 0.
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_EQ(p.Stderr(), "");
}

} // namespace
