/*
 * Creates uniquely named temporary files and appends to them. Random names are tried with
 * exclusive creation, retrying only when the name exists. Writes go at the tracked size_, not at
 * the file offset.
 */
#include "formdata/temp_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "server/sys_error.h"

namespace formdata {

namespace {

constexpr int kCreateAttempts = 10000;

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// When getrandom cannot fill the number, a per-thread linear congruential sequence seeded from the
// process id is used instead.
unsigned int randomNumber() {
  unsigned int n = 0;
  if (getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) {
    // Names only need to differ; exclusive creation guards against a clash.
    static thread_local unsigned int fallback = static_cast<unsigned int>(getpid()) * 2654435761u;
    fallback = fallback * 1103515245u + 12345u;
    n = fallback;
  }
  return n;
}

} // namespace

std::shared_ptr<TempFile> TempFile::Create(std::string& error) {
  std::string dir = tempDir();
  std::string path;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    path = dir + "/multipart-" + std::to_string(randomNumber());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return std::shared_ptr<TempFile>(new TempFile(fd, path));
    }
    // Any failure other than an existing name stops at once; after kCreateAttempts clashes, the
    // error reports EEXIST for the last path tried.
    if (errno != EEXIST) {
      error = server::PathErrorText("open", path, errno);
      return nullptr;
    }
  }
  error = server::PathErrorText("open", path, EEXIST);
  return nullptr;
}

TempFile::~TempFile() {
  fd_.Reset();  // here, not by the member, so the file is closed before it is unlinked
  ::unlink(path_.c_str());
}

bool TempFile::Append(std::string_view bytes, std::string& error) {
  while (!bytes.empty()) {
    // Writing at size_ with pwrite does not depend on the descriptor's file offset.
    ssize_t n = ::pwrite(fd_.Get(), bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes would not advance the loop, so it fails with the text for ENOSPC.
    if (n <= 0) {
      error = server::PathErrorText("write", path_, n < 0 ? errno : ENOSPC);
      return false;
    }
    size_ += n;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

} // namespace formdata
