#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/unique_fd.h"

namespace formdata {

/// A temporary file for the large file parts of one form: "multipart-" and digits in the
/// directory named by TMPDIR, else "/tmp". It is closed and removed when the last owner
/// lets go of it.
class TempFile {
public:
  /// Creates a new file exclusively, mode 0600, close-on-exec. On failure returns null and
  /// sets `error`.
  static std::shared_ptr<TempFile> Create(std::string& error);

  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int Fd() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  /// Bytes written so far.
  std::int64_t Size() const { return size_; }
  /// Writes `bytes` at the end of the file. On failure returns false and sets `error`.
  bool Append(std::string_view bytes, std::string& error);

private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  server::UniqueFd fd_;
  std::string path_;
  std::int64_t size_ = 0;
};

} // namespace formdata
