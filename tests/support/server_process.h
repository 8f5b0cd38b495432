#pragma once

// Starts the real server binary for end-to-end tests and talks to it over loopback.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

/// Environment variables for a server process.
using Env = std::map<std::string, std::string>;

/// A private temporary directory, removed with everything in it at destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  /// Writes `content` to the file `name` inside the directory; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

/// The server binary under test (the TILESERVER_BIN environment variable).
std::string ServerBinary();

/// A free TCP port on 127.0.0.1, below the ephemeral range.
int FreePort();

/// The server process. Its environment is exactly `env` (plus PATH); it runs in `workDir`,
/// with standard output and standard error captured to files.
class ServerProcess {
public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  /// Starts the binary. With `waitPort` > 0, waits until that port accepts connections;
  /// returns false if the process exits first or the port never opens.
  bool Start(const std::string& workDir, const std::map<std::string, std::string>& env,
             int waitPort);
  /// Waits for the process to end by itself; returns its exit status, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);
  /// Kills the process (SIGKILL) and reaps it.
  void Kill();
  bool Running();
  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
};

/// A server started on a free port over a fresh working directory holding ".env", a
/// front-end root "www" with an index page, an upload directory "www/img" and a services file.
class TestServer {
public:
  explicit TestServer(std::map<std::string, std::string> extraEnv = {},
                      const std::string& servicesContent = "[]");
  TempDir dir;
  ServerProcess process;
  int port = 0;
  std::string Root() const { return dir.Path() + "/www"; }
  std::string ServicesFile() const { return dir.Path() + "/services.json"; }
};

/// Connects to 127.0.0.1:`port`; returns the socket or -1.
int Connect(int port);
/// Sends all of `data`.
bool SendAll(int fd, const std::string& data);
/// Reads until the peer closes or `timeout` passes without data.
std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// One parsed HTTP/1 reply.
struct HttpReply {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool chunked = false;
  std::string Get(const std::string& name) const;  // first value, "" if absent
  bool Has(const std::string& name) const;
};

/// Reads one reply from `fd`, with `buffered` holding bytes already received (updated with
/// what follows the reply). `headRequest`: the reply has no body. Returns false if the
/// connection ended before a whole reply arrived.
bool ReadReply(int fd, std::string& buffered, HttpReply& out, bool headRequest = false,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Sends `request` on a new connection and reads one reply.
HttpReply Exchange(int port, const std::string& request, bool headRequest = false);

/// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& command, int* status = nullptr);

} // namespace testsupport
