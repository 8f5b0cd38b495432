// Faults around the real binary: the process killed while it writes, a full file system, a
// client that goes away mid-upload, crowds of idle and slow connections, and no descriptors
// left to accept with.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/server_process.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A whole 1x1 PNG image.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\r"
    "IDATx\x9c\x63\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae\x42\x60\x82",
    70);

const std::string kBoundary = "fault-boundary-7MA4YWxkTrZu0gW";

std::string multipartAdd(const std::string& href, const std::string& fileName,
                         const std::string& image) {
  std::string body;
  auto field = [&](const std::string& name, const std::string& value) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  };
  field("href", href);
  field("text", "caption " + href);
  body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"img\"; filename=\"" +
          fileName + "\"\r\nContent-Type: image/png\r\n\r\n" + image + "\r\n--" + kBoundary +
          "--\r\n";
  return "POST /api/services/add HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
         "boundary=" +
         kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string replaceRequest(const std::string& body) {
  return "POST /api/services HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kGet = "GET /api/services HTTP/1.1\r\nHost: x\r\n\r\n";

// The server's environment over `dir`, as TestServer builds it.
Env serverEnv(const std::string& dir, int port, const std::string& servicesFile) {
  return Env{{"ROOT_DIRECTORY", dir + "/www"},
             {"SERVER_ADDRESS", "127.0.0.1"},
             {"SERVER_PORT", std::to_string(port)},
             {"SERVICES_FILE", servicesFile},
             {"IMG_UPLOAD_PATH", dir + "/www/img"},
             {"TMPDIR", dir}};
}

// Starts `proc` over `dir` on a free port; returns the port.
int startServer(ServerProcess& proc, const TempDir& dir, const std::string& servicesFile) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreePort();
    if (proc.Start(dir.Path(), serverEnv(dir.Path(), port, servicesFile), port)) {
      return port;
    }
    proc.Kill();
  }
  ADD_FAILURE() << "server did not start";
  return 0;
}

void prepareDir(const TempDir& dir, const std::string& services) {
  dir.Write(".env", "");
  dir.Write("www/index.html", "<!doctype html><title>start</title>");
  fs::create_directories(dir.Path() + "/www/img");
  dir.Write("services.json", services);
}

// Decodes a services file; every element must be an object or null.
bool decodeList(const std::string& text, json::Array& out, std::string& why) {
  json::Value v;
  if (!json::Decode(text, v, why)) {
    return false;
  }
  if (!v.IsArray()) {
    why = "not an array";
    return false;
  }
  out = std::get<json::Array>(v.v);
  for (const json::Value& e : out) {
    if (!e.IsObject() && !e.IsNull()) {
      why = "element that is neither object nor null";
      return false;
    }
  }
  return true;
}

std::string stringMember(const json::Value& record, const std::string& key) {
  if (!record.IsObject()) {
    return "";
  }
  const auto& o = std::get<json::Object>(record.v);
  auto it = o.find(key);
  return it != o.end() && it->second.IsString() ? std::get<std::string>(it->second.v) : "";
}

int countFds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) {
      out.push_back(name);
    }
  }
  return out;
}

// Waits up to `limit` for `done` to hold.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Raises this process's descriptor limit to `want` (or the hard limit); returns the limit.
rlim_t raiseFdLimit(rlim_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min(want, rl.rlim_max);
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// --- The process killed at random moments during adds and replacements ----------------------

struct AddOutcome {
  std::string href;
  Clock::time_point sent;
  bool replied = false;
  std::string reply;
};

struct ReplaceOutcome {
  std::string marker;
  Clock::time_point sent;
  Clock::time_point repliedAt;
  Clock::time_point killedAt;  // when the server of its round was killed
  bool replied = false;
};

// Waits for `go`, then sends `req` on a fresh connection, noting in `sent` when it went out.
// True when a 200 reply came back, in `r`.
bool sendAtSignal(const std::atomic<bool>& go, int port, const std::string& req,
                  Clock::time_point& sent, HttpReply& r) {
  while (!go.load()) {
    std::this_thread::yield();
  }
  int fd = Connect(port);
  if (fd < 0) {
    return false;
  }
  sent = Clock::now();
  std::string buf;
  bool ok = SendAll(fd, req) && ReadReply(fd, buf, r, false, 20s) && r.status == 200;
  close(fd);
  return ok;
}

TEST(Faults, KillDuringConcurrentAddsAndReplacementsLosesNoAcknowledgedAdd) {
  TempDir dir;
  prepareDir(dir, "[]");
  const std::string services = dir.Path() + "/services.json";
  constexpr int kRounds = 20;
  constexpr int kAdds = 200;
  constexpr int kReplacements = 10;

  std::mt19937 rng(std::random_device{}());
  std::vector<AddOutcome> adds;
  std::vector<ReplaceOutcome> replacements;
  adds.reserve(kRounds * kAdds);
  replacements.reserve(kRounds * kReplacements);
  int acknowledged = 0;
  int killedWithWorkInFlight = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess proc;
    int port = startServer(proc, dir, services);
    ASSERT_GT(port, 0);

    const std::size_t firstAdd = adds.size();
    const std::size_t firstReplacement = replacements.size();
    for (int i = 0; i < kAdds; ++i) {
      adds.push_back({"https://svc/" + std::to_string(round) + "/" + std::to_string(i), {}});
    }
    for (int i = 0; i < kReplacements; ++i) {
      replacements.push_back({"replace-" + std::to_string(round) + "-" + std::to_string(i), {}});
    }

    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kAdds; ++i) {
      clients.emplace_back([&, idx = firstAdd + i, i] {
        AddOutcome& a = adds[idx];
        std::string req = multipartAdd(a.href, "logo-" + std::to_string(i % 50) + ".png", kPng);
        HttpReply r;
        if (sendAtSignal(go, port, req, a.sent, r)) {
          a.replied = true;
          a.reply = r.body;
        }
      });
    }
    for (int i = 0; i < kReplacements; ++i) {
      clients.emplace_back([&, idx = firstReplacement + i] {
        ReplaceOutcome& rep = replacements[idx];
        std::string body = "[{\"href\":\"" + rep.marker + "\",\"text\":\"replaced\"},null]";
        HttpReply r;
        if (sendAtSignal(go, port, replaceRequest(body), rep.sent, r)) {
          rep.repliedAt = Clock::now();
          rep.replied = true;
        }
      });
    }
    go = true;
    // The last round lets everything finish; the others are cut short somewhere.
    if (round + 1 < kRounds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
      proc.Kill();
    }
    const Clock::time_point killedAt = Clock::now();
    for (auto& t : clients) {
      t.join();
    }
    for (std::size_t i = firstReplacement; i < replacements.size(); ++i) {
      replacements[i].killedAt = killedAt;
    }
    int replied = 0;
    for (std::size_t i = firstAdd; i < adds.size(); ++i) {
      replied += adds[i].replied ? 1 : 0;
    }
    acknowledged += replied;
    if (round + 1 == kRounds) {
      EXPECT_EQ(replied, kAdds) << "without a kill every add is answered";
    }
    killedWithWorkInFlight += replied < kAdds ? 1 : 0;
    proc.Kill();

    // The file is one whole list.
    std::string text = ReadFile(services);
    json::Array list;
    std::string why;
    ASSERT_TRUE(decodeList(text, list, why)) << why << "\n" << text.substr(0, 300);

    // The latest replacement whose content is in the file, if any: it heads the list.
    Clock::time_point since = Clock::time_point::min();
    std::string head = list.empty() ? "" : stringMember(list[0], "href");
    if (head.rfind("replace-", 0) == 0) {
      auto rep = std::find_if(replacements.begin(), replacements.end(),
                              [&](const ReplaceOutcome& r) { return r.marker == head; });
      ASSERT_NE(rep, replacements.end()) << head;
      // Adds sent before that replacement answered (or, unanswered, before its server was
      // killed) may have been overwritten by it; later ones must all be there.
      since = rep->replied ? rep->repliedAt : rep->killedAt;
    }
    std::set<std::string> present;
    for (const json::Value& e : list) {
      if (!e.IsObject()) {
        continue;
      }
      std::string href = stringMember(e, "href");
      ASSERT_TRUE(present.insert(href).second) << "listed twice: " << href;
      if (href.rfind("https://svc/", 0) == 0) {
        // A record the server made is whole.
        EXPECT_EQ(stringMember(e, "text"), "caption " + href);
        EXPECT_EQ(stringMember(e, "alt"), "caption " + href + "icon");
        EXPECT_EQ(stringMember(e, "key").size(), 36u);
        EXPECT_EQ(stringMember(e, "img").rfind("img/logo-", 0), 0u);
      }
    }
    for (const AddOutcome& a : adds) {
      if (a.replied && a.sent > since) {
        EXPECT_TRUE(present.count(a.href)) << "acknowledged add missing: " << a.href;
      }
    }
    for (std::size_t i = firstAdd; i < adds.size(); ++i) {
      if (adds[i].replied) {
        json::Array echoed;
        EXPECT_TRUE(decodeList(adds[i].reply, echoed, why)) << adds[i].reply.substr(0, 200);
      }
    }
  }
  std::printf("kill test: %d of %d adds acknowledged, %d rounds killed with adds in flight, "
              "%zu leftover temporary services files\n",
              acknowledged, kRounds * kAdds, killedWithWorkInFlight,
              filesStartingWith(dir.Path(), ".services.json.tmp-").size());
  EXPECT_GT(killedWithWorkInFlight, 0);
  EXPECT_GT(acknowledged, 0);
}

// --- A services file on a full file system -----------------------------------------------------

// A small tmpfs mounted over a directory for the life of the object.
class SmallTmpfs {
public:
  explicit SmallTmpfs(const std::string& path) : path_(path) {
    fs::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") == 0;
    error_ = errno;
  }
  ~SmallTmpfs() {
    if (mounted_) {
      ::umount2(path_.c_str(), MNT_DETACH);
    }
  }
  bool Mounted() const { return mounted_; }
  int Error() const { return error_; }

private:
  std::string path_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(Faults, FullFileSystemKeepsTheOldListAndServingGoesOn) {
  TempDir dir;
  prepareDir(dir, "");
  SmallTmpfs full(dir.Path() + "/full");
  if (!full.Mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(full.Error())
                 << "); the test needs CAP_SYS_ADMIN";
  }
  const std::string services = dir.Path() + "/full/services.json";
  const std::string old =
      "[{\"alt\":\"Mailicon\",\"href\":\"https://mail\",\"img\":\"img/m.png\","
      "\"key\":\"0b6f7a4e-3c1d-4e8a-9f00-123456789abc\",\"text\":\"Mail\"},null]";
  {
    std::ofstream(services, std::ios::binary) << old;
  }
  // Fill every remaining block.
  {
    std::ofstream filler(dir.Path() + "/full/filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }

  ServerProcess proc;
  int port = startServer(proc, dir, services);
  ASSERT_GT(port, 0);

  const std::string bigList = "[" + std::string(8000, ' ') + "]";
  for (int i = 0; i < 3; ++i) {
    HttpReply r = Exchange(port, replaceRequest(bigList));
    EXPECT_EQ(ReadFile(services), old);
    r = Exchange(port, multipartAdd("https://new/" + std::to_string(i), "n.png", kPng));
    EXPECT_EQ(ReadFile(services), old);
    // The server still answers, with the old list.
    r = Exchange(port, kGet);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, old);
  }
  EXPECT_TRUE(filesStartingWith(dir.Path() + "/full", ".services.json.tmp-").empty());
  EXPECT_TRUE(proc.Running());

  // Once there is room again, writes succeed.
  fs::remove(dir.Path() + "/full/filler");
  HttpReply r = Exchange(port, multipartAdd("https://new/after", "n.png", kPng));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(ReadFile(services).find("https://new/after"), std::string::npos);
}

// --- A client that resets its connection in the middle of a large upload --------------------

TEST(Faults, ResetMidUploadLeavesNoTemporaryFileAndNoDescriptor) {
  TestServer s;
  // Settle: one request served, so that lazily opened descriptors are open already, and its
  // connection closed on both sides.
  ASSERT_EQ(Exchange(s.port, kGet).status, 200);
  std::this_thread::sleep_for(200ms);
  const int before = countFds(s.process.Pid());
  ASSERT_GT(before, 0);

  constexpr std::size_t kUpload = 50u << 20;
  constexpr std::size_t kSentBeforeReset = 24u << 20;
  const std::string partHead = "--" + kBoundary +
                               "\r\nContent-Disposition: form-data; name=\"img\"; "
                               "filename=\"big.png\"\r\nContent-Type: image/png\r\n\r\n";
  const std::string head =
      "POST /api/services/add HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
      "boundary=" +
      kBoundary + "\r\nContent-Length: " + std::to_string(partHead.size() + kUpload) + "\r\n\r\n";

  bool sawTempFile = false;
  for (int round = 0; round < 3; ++round) {
    int fd = Connect(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, head + partHead));
    std::string chunk(1 << 20, 'p');
    for (std::size_t sent = 0; sent < kSentBeforeReset; sent += chunk.size()) {
      ASSERT_TRUE(SendAll(fd, chunk));
    }
    // The part is larger than the form's memory, so it is on its way to a temporary file.
    sawTempFile = sawTempFile || eventually([&] {
                    return !filesStartingWith(s.dir.Path(), "multipart-").empty();
                  });
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);  // sends RST

    EXPECT_TRUE(eventually([&] { return filesStartingWith(s.dir.Path(), "multipart-").empty(); }))
        << "left behind: " << filesStartingWith(s.dir.Path(), "multipart-")[0];
    EXPECT_TRUE(eventually([&] { return countFds(s.process.Pid()) <= before; }))
        << "descriptors before " << before << ", after " << countFds(s.process.Pid());
    std::printf("reset mid-upload, round %d: server descriptors before %d, after %d\n", round + 1,
                before, countFds(s.process.Pid()));
  }
  EXPECT_TRUE(sawTempFile);
  EXPECT_EQ(Exchange(s.port, kGet).status, 200);
  EXPECT_TRUE(filesStartingWith(s.Root() + "/img", "big.png").empty());
}

// --- Many idle and slow connections ----------------------------------------------------------

TEST(Faults, IdleAndSlowConnectionsDoNotStarveNewRequests) {
  constexpr int kIdle = 10000;
  constexpr int kSlow = 200;
  if (raiseFdLimit(kIdle + kSlow + 500) < kIdle + kSlow + 500) {
    GTEST_SKIP() << "the descriptor limit is too low for " << kIdle + kSlow << " connections";
  }
  TestServer s;
  std::vector<int> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    int fd = Connect(s.port);
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    idle.push_back(fd);
  }
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = Connect(s.port);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  // The slow clients send their request one byte a second.
  const std::string slowRequest = "GET /api/services HTTP/1.1\r\nHost: slow\r\nX-Pad: " +
                                  std::string(100, 'z') + "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (std::size_t pos = 0; pos < slowRequest.size() && !stop; ++pos) {
      for (int fd : slow) {
        send(fd, &slowRequest[pos], 1, MSG_NOSIGNAL);
      }
      for (int i = 0; i < 10 && !stop; ++i) {
        std::this_thread::sleep_for(100ms);
      }
    }
  });

  std::this_thread::sleep_for(1s);
  std::vector<double> latencies;
  for (int i = 0; i < 40; ++i) {
    auto start = Clock::now();
    int fd = Connect(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, kGet));
    std::string buf;
    HttpReply r;
    ASSERT_TRUE(ReadReply(fd, buf, r, false, 5s)) << "request " << i << " not answered in 5 s";
    close(fd);
    EXPECT_EQ(r.status, 200);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  trickler.join();
  std::sort(latencies.begin(), latencies.end());
  std::printf("fresh requests beside %d idle and %d slow connections: median %.2f ms, max %.2f ms\n",
              kIdle, kSlow, latencies[latencies.size() / 2], latencies.back());
  RecordProperty("median_ms", std::to_string(latencies[latencies.size() / 2]));
  RecordProperty("max_ms", std::to_string(latencies.back()));

  // The idle connections are all still open and usable.
  for (int i : {0, kIdle / 2, kIdle - 1}) {
    ASSERT_TRUE(SendAll(idle[i], kGet));
    std::string buf;
    HttpReply r;
    EXPECT_TRUE(ReadReply(idle[i], buf, r, false, 5s));
    EXPECT_EQ(r.status, 200);
  }
  for (int fd : idle) {
    close(fd);
  }
  for (int fd : slow) {
    close(fd);
  }
}

// --- No descriptors left to accept with ------------------------------------------------------

TEST(Faults, AcceptBacksOffWhenDescriptorsRunOutAndRecovers) {
  TestServer s;
  ASSERT_EQ(Exchange(s.port, kGet).status, 200);
  const pid_t pid = s.process.Pid();
  // Count once the server has closed the connection of the request above: a descriptor freed
  // later would let one accept through and restart the delays.
  int open = countFds(pid);
  for (auto until = Clock::now() + 2s; Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    int now = countFds(pid);
    if (now == open) {
      break;
    }
    open = now;
  }
  // Room for a few connections only.
  rlimit low{static_cast<rlim_t>(open + 4), static_cast<rlim_t>(open + 4)};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  std::vector<int> held;
  for (int i = 0; i < 12; ++i) {
    int fd = Connect(s.port);  // the kernel completes it even when the server cannot accept
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  EXPECT_TRUE(eventually([&] {
    return s.process.Stderr().find("retrying in 40ms") != std::string::npos;
  })) << s.process.Stderr();

  // The delays double from 5 ms.
  std::string log = s.process.Stderr();
  std::vector<std::string> delays;
  for (std::size_t at = log.find("; retrying in "); at != std::string::npos;
       at = log.find("; retrying in ", at + 1)) {
    std::size_t from = at + 14;
    delays.push_back(log.substr(from, log.find('\n', from) - from));
  }
  ASSERT_GE(delays.size(), 4u) << log;
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 4),
            (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms"}));
  EXPECT_NE(log.find("http: Accept error: accept tcp 127.0.0.1:" + std::to_string(s.port) +
                     ": accept4: too many open files; retrying in 5ms"),
            std::string::npos)
      << log;

  // Freeing the descriptors lets the server accept and serve again.
  for (int fd : held) {
    close(fd);
  }
  auto start = Clock::now();
  bool served = eventually([&] { return Exchange(s.port, kGet).status == 200; }, 5s);
  EXPECT_TRUE(served) << s.process.Stderr();
  std::printf("served again %.0f ms after the descriptors were freed\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  EXPECT_TRUE(s.process.Running());
}

} // namespace
