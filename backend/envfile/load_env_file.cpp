/*
 * Loads an environment file into the process environment in three steps: it reads the whole file
 * through a raw descriptor, parses it with ParseEnv, then calls setenv for each assignment whose
 * name was absent from environ. The names already present are collected once, before any setenv,
 * so values set by this load are never taken for pre-existing ones. When setenv fails, the keys
 * this call added are unset again, so a failed load leaves the environment as it found it.
 */
#include "envfile/env_parser.h"
#include "envfile/envfile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace envfile {

namespace {

// Owns a descriptor and closes it on every return path of readWholeFile; it cannot be copied, so
// the descriptor is closed exactly once.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }

private:
  int fd_;
};

// "op name: description" with the operating system's description in lower case.
std::string fileErrorText(std::string_view op, const std::string& name, int err) {
  // Example: "No such file or directory" becomes "open .env: no such file or directory".
  std::string description = std::generic_category().message(err);
  if (!description.empty() && description[0] >= 'A' && description[0] <= 'Z') {
    description[0] = static_cast<char>(description[0] - 'A' + 'a');
  }
  std::string text(op);
  text += ' ';
  text += name;
  text += ": ";
  text += description;
  return text;
}

bool readWholeFile(const std::string& name, std::string& contents, std::string& error) {
  FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    error = fileErrorText("open", name, errno);
    return false;
  }
  char buffer[16384];
  while (true) {
    ssize_t count = ::read(file.Get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      error = fileErrorText("read", name, errno);
      return false;
    }
    if (count == 0) {
      return true;
    }
    // Contents accumulate across reads until read returns 0 at the end of the file.
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

// The names of the process environment: each entry's text before its first "=".
std::set<std::string, std::less<>> environmentNames() {
  std::set<std::string, std::less<>> names;
  // An entry without "=" contributes its whole text as a name.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    names.emplace(text.substr(0, text.find('=')));
  }
  return names;
}

bool fail(std::string* error, std::string description) {
  if (error != nullptr) {
    *error = std::move(description);
  }
  return false;
}

} // namespace

bool LoadEnvFile(const std::string& name, std::string* error) {
  std::string contents;
  std::string description;
  if (!readWholeFile(name, contents, description)) {
    return fail(error, std::move(description));
  }
  Assignments assignments;
  if (!ParseEnv(contents, assignments, description)) {
    return fail(error, std::move(description));
  }
  auto present = environmentNames();
  std::vector<const std::string*> added;
  for (const auto& [key, value] : assignments) {
    // Empty names and values with a NUL are skipped because setenv takes C strings, and a NUL
    // would silently cut the value short.
    if (key.empty() || value.find('\0') != std::string::npos || present.contains(key)) {
      continue;
    }
    if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
      description = "setenv " + key + ": " + std::generic_category().message(errno);
      // Out of memory: take back what was set so that a failed load sets nothing.
      for (const std::string* addedKey : added) {
        ::unsetenv(addedKey->c_str());
      }
      return fail(error, std::move(description));
    }
    // These pointers into `assignments` stay valid because the vector is not modified during the
    // loop.
    added.push_back(&key);
  }
  return true;
}

} // namespace envfile
