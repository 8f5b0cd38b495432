#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tileserver-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ServerBinary() {
  const char* bin = std::getenv("TILESERVER_BIN");
  return bin != nullptr ? bin : "tileserver";
}

int FreePort() {
  static std::mt19937 rng(static_cast<unsigned>(getpid()) ^
                          static_cast<unsigned>(std::random_device{}()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = 20000 + static_cast<int>(rng() % 12000);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) {
      return port;
    }
  }
  throw std::runtime_error("no free port");
}

ServerProcess::~ServerProcess() { Kill(); }

bool ServerProcess::Start(const std::string& workDir,
                          const std::map<std::string, std::string>& env, int waitPort) {
  outPath_ = workDir + "/.server-stdout";
  errPath_ = workDir + "/.server-stderr";
  std::vector<std::string> envStrings;
  const char* path = std::getenv("PATH");
  envStrings.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
  for (const auto& [k, v] : env) {
    envStrings.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::string bin = ServerBinary();
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(workDir.c_str()) != 0) {
      _exit(127);
    }
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    char* argv[] = {bin.data(), nullptr};
    execve(bin.c_str(), argv, envp.data());
    _exit(127);
  }
  if (waitPort <= 0) {
    return pid_ > 0;
  }
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(waitPort);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (!Running()) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool ServerProcess::Running() {
  if (pid_ <= 0) {
    return false;
  }
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

void ServerProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::string ServerProcess::Stdout() const { return ReadFile(outPath_); }
std::string ServerProcess::Stderr() const { return ReadFile(errPath_); }

TestServer::TestServer(std::map<std::string, std::string> extraEnv,
                       const std::string& servicesContent) {
  dir.Write(".env", "");
  dir.Write("www/index.html", "<!doctype html><title>start</title>");
  fs::create_directories(dir.Path() + "/www/img");
  dir.Write("services.json", servicesContent);
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreePort();
    std::map<std::string, std::string> env = {
        {"ROOT_DIRECTORY", Root()},
        {"SERVER_ADDRESS", "127.0.0.1"},
        {"SERVER_PORT", std::to_string(port)},
        {"SERVICES_FILE", ServicesFile()},
        {"IMG_UPLOAD_PATH", Root() + "/img"},
        {"TMPDIR", dir.Path()},
    };
    for (auto& [k, v] : extraEnv) {
      env[k] = v;
    }
    if (process.Start(dir.Path(), env, port)) {
      return;
    }
    process.Kill();
  }
  throw std::runtime_error("server did not start");
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Reads more bytes into `buf`; false on close, error or time-out.
bool readMore(int fd, std::string& buf, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
    return false;
  }
  char tmp[65536];
  ssize_t n = recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) {
    return false;
  }
  buf.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

} // namespace

std::string ReadUntilClose(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  while (readMore(fd, out, timeout)) {
  }
  return out;
}

std::string HttpReply::Get(const std::string& name) const {
  for (const auto& [k, v] : fields) {
    if (lower(k) == lower(name)) {
      return v;
    }
  }
  return "";
}

bool HttpReply::Has(const std::string& name) const {
  for (const auto& [k, v] : fields) {
    if (lower(k) == lower(name)) {
      return true;
    }
  }
  return false;
}

bool ReadReply(int fd, std::string& buf, HttpReply& out, bool headRequest,
               std::chrono::milliseconds timeout) {
  out = HttpReply{};
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf, timeout)) {
      return false;
    }
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  out.statusLine = line;
  out.status = line.size() >= 12 ? std::atoi(line.substr(9, 3).c_str()) : 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.erase(0, 1);
    }
    out.fields.emplace_back(line.substr(0, colon), value);
  }
  if (out.status == 100) {
    return ReadReply(fd, buf, out, headRequest, timeout);
  }
  if (headRequest || out.status == 304 || out.status == 204) {
    return true;
  }
  if (lower(out.Get("Transfer-Encoding")) == "chunked") {
    out.chunked = true;
    for (;;) {
      std::size_t nl;
      while ((nl = buf.find("\r\n")) == std::string::npos) {
        if (!readMore(fd, buf, timeout)) {
          return false;
        }
      }
      std::size_t size = std::stoul(buf.substr(0, nl), nullptr, 16);
      buf.erase(0, nl + 2);
      while (buf.size() < size + 2) {
        if (!readMore(fd, buf, timeout)) {
          return false;
        }
      }
      out.body.append(buf, 0, size);
      buf.erase(0, size + 2);
      if (size == 0) {
        return true;
      }
    }
  }
  if (out.Has("Content-Length")) {
    std::size_t len = std::stoul(out.Get("Content-Length"));
    while (buf.size() < len) {
      if (!readMore(fd, buf, timeout)) {
        return false;
      }
    }
    out.body = buf.substr(0, len);
    buf.erase(0, len);
    return true;
  }
  // Delimited by the close of the connection.
  while (readMore(fd, buf, timeout)) {
  }
  out.body = buf;
  buf.clear();
  return true;
}

HttpReply Exchange(int port, const std::string& request, bool headRequest) {
  HttpReply reply;
  int fd = Connect(port);
  if (fd < 0) {
    return reply;
  }
  SendAll(fd, request);
  std::string buf;
  ReadReply(fd, buf, reply, headRequest);
  close(fd);
  return reply;
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  int rc = pclose(p);
  if (status != nullptr) {
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  return out;
}

} // namespace testsupport
