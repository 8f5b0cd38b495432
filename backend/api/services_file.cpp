#include "api/services_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/handler.h"
#include "server/sys_error.h"
#include "server/unique_fd.h"

namespace api {

namespace {

std::string servicesPath() {
  const char* v = std::getenv("SERVICES_FILE");
  return v != nullptr ? v : "";
}

// The process's file-creation mask, read without changing it (umask() would, for a moment,
// for every thread).
mode_t currentUmask() {
  FILE* f = std::fopen("/proc/self/status", "re");
  mode_t mask = 022;
  if (f == nullptr) {
    return mask;
  }
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned int m = 0;
    if (std::sscanf(line, "Umask: %o", &m) == 1) {
      mask = static_cast<mode_t>(m);
      break;
    }
  }
  std::fclose(f);
  return mask;
}

// Follows symbolic links from `path` to the file they lead to (which may not exist yet), so
// that a rename replaces the target and keeps the link.
std::string resolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return path;
    }
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      return path;
    }
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target[0] != '/') {
      auto slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = std::move(target);
  }
  return path;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

} // namespace

std::mutex& ServicesFileLock() {
  static std::mutex mu;
  return mu;
}

std::string ReadServicesFile() {
  std::string path = servicesPath();
  server::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    throw server::RequestAborted(server::PathErrorText("open", path, errno));
  }
  // A regular file is read with one call into a buffer one byte larger than its size: a
  // short read then means the end, without a second call to see it.
  std::string out;
  struct stat st {};
  std::size_t want = 65536;
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    want = static_cast<std::size_t>(st.st_size) + 1;
  }
  for (;;) {
    std::size_t have = out.size();
    out.resize(have + want);
    ssize_t n = ::read(fd.Get(), out.data() + have, want);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(have);
        continue;
      }
      throw server::RequestAborted(server::PathErrorText("read", path, errno));
    }
    out.resize(have + static_cast<std::size_t>(n));
    if (n == 0 || (S_ISREG(st.st_mode) && static_cast<std::size_t>(n) < want)) {
      return out;
    }
    want = 65536;
  }
}

void WriteServicesFile(std::string_view bytes) {
  const std::string path = servicesPath();
  if (path.empty()) {
    throw server::RequestAborted(server::PathErrorText("open", path, ENOENT));
  }
  const std::string target = resolveLinks(path);
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) {
    throw server::RequestAborted(server::PathErrorText("open", path, EISDIR));
  }

  // The new content goes to a temporary file beside the target, reaches the disk, and then
  // replaces the target in one rename: readers see the old or the new list, never a torn one.
  std::string tmp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".tmp-XXXXXX";
  server::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.Get() < 0) {
    throw server::RequestAborted(server::PathErrorText("open", tmp, errno));
  }
  int err = 0;
  const mode_t mode = exists ? (old.st_mode & 07777) : (0666 & ~currentUmask());
  if (!writeAll(fd.Get(), bytes)) {
    err = errno;
  } else if (::fchmod(fd.Get(), mode) != 0) {
    err = errno;
  } else {
    if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
      // Keeping the owner needs privileges the server may not have; the content matters more.
      (void)::fchown(fd.Get(), old.st_uid, old.st_gid);
    }
    if (::fsync(fd.Get()) != 0) {
      err = errno;
    }
  }
  if (err == 0 && ::close(fd.Release()) != 0) {
    err = errno;
  }
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw server::RequestAborted(server::PathErrorText("write", path, err));
  }
  server::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() >= 0) {
    (void)::fsync(dirFd.Get());
  }
}

} // namespace api
