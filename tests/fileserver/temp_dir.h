/*
 * Creates a unique scratch directory for a test, offers helpers that write files and folders
 * inside it with a fixed modification time, and deletes the whole tree when destroyed.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>

namespace fileservertest {

/// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fileserver-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so pattern holds the created path afterwards. A
    // failure is recorded, but construction continues.
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are added back on the top directory before removal. The error_code
    // overloads keep cleanup from throwing inside a destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

  /// Writes `content` to `rel` (creating parent folders) and sets its modification time.
  void Write(const std::string& rel, const std::string& content, std::time_t mtime = 1700000000) {
    std::filesystem::create_directories(std::filesystem::path(Join(rel)).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before SetMtime
    // runs, so the write cannot move the time set below.
    std::ofstream(Join(rel), std::ios::binary) << content;
    SetMtime(rel, mtime);
  }
  void Mkdir(const std::string& rel, std::time_t mtime = 1700000000) {
    std::filesystem::create_directories(Join(rel));
    SetMtime(rel, mtime);
  }
  void SetMtime(const std::string& rel, std::time_t mtime) {
    // Both the access time and the modification time are set to mtime. The utimes result is not
    // checked.
    timeval times[2] = {{mtime, 0}, {mtime, 0}};
    utimes(Join(rel).c_str(), times);
  }

private:
  std::string path_;
};

} // namespace fileservertest
