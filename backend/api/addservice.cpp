/*
 * Handles the add-service upload. It reads a multipart form, trying a second time with a larger
 * memory budget if the first read fails, and copies the form's "img" file part into the upload
 * directory. It then builds a service record and appends it to the services file unless that
 * record's "href" is already listed. The services-file update runs on the blocking pool under
 * ServicesFileLock, so the read, the duplicate test and the write happen as one step. Upload
 * failures print one line through printLine and return without a reply.
 */
#include "api/addservice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/services_file.h"
#include "api/uuid.h"
#include "formdata/form.h"
#include "server/blocking.h"
#include "server/sys_error.h"
#include "server/unique_fd.h"

namespace api {

namespace {

// Memory budget for the first ReadForm: 10 << 20 = 10485760 bytes.
constexpr std::int64_t kFormMemory = 10 << 20;
// Budget for the second attempt: 32 << 20 = 33554432 bytes, a little over three times the first.
constexpr std::int64_t kRetryFormMemory = 32 << 20;
// Size of the buffer copyPart uses when a file part is not held in memory: 65536 bytes.
constexpr std::size_t kCopyChunk = 64 * 1024;

const char kAlreadyExists[] = R"({"status":"already exists"})";

// One line on standard output: `fixed`, a space, `message`. Each line goes out in a single
// write under a lock, so lines of concurrent requests never interleave.
void printLine(std::string_view fixed, std::string_view message) {
  static std::mutex lock;
  std::string line;
  // The two extra bytes are the space and the newline appended below.
  line.reserve(fixed.size() + message.size() + 2);
  line.append(fixed).append(" ").append(message).append("\n");
  std::lock_guard guard(lock);
  std::string_view rest = line;
  while (!rest.empty()) {
    // Loops because write may take only part of the line; EINTR retries, while any other failure
    // or a zero-byte write drops the rest of the line.
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Writes every byte, retrying after EINTR and after short writes. A zero-byte write sets no errno,
// so it is reported as ENOSPC. On failure, `error` names the path and the result is false.
bool writeAll(int fd, std::string_view bytes, const std::string& path, std::string& error) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      error = server::PathErrorText("write", path, n < 0 ? errno : ENOSPC);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies a file part to `dst`. An in-memory part goes out in one writeAll; any other part is read
// from its file in kCopyChunk pieces at rising offsets. A zero-byte read before part.size ends the
// copy and still returns true. For example, a 150000-byte part is read at offsets 0, 65536 and
// 131072, and the last read returns 18928 bytes.
bool copyPart(const formdata::FilePart& part, int dst, const std::string& dstPath,
              std::string& error) {
  if (part.InMemory()) {
    return writeAll(dst, part.content, dstPath, error);
  }
  std::vector<char> chunk(kCopyChunk);
  std::int64_t at = 0;
  while (at < part.size) {
    std::int64_t n = part.ReadAt(std::span<char>(chunk), at);
    if (n < 0) {
      error = server::PathErrorText("read", part.file->Path(), errno);
      return false;
    }
    if (n == 0) {
      break;
    }
    if (!writeAll(dst, std::string_view(chunk.data(), static_cast<std::size_t>(n)), dstPath,
                  error)) {
      return false;
    }
    at += n;
  }
  return true;
}

// Only a record whose "href" is a string equal to `href` matches. Null entries, records without
// "href" and non-string values are passed over, so a numeric "href" never matches.
bool listsHref(const ServiceList& list, const std::string& href) {
  for (const json::Value& entry : list) {
    const auto* record = std::get_if<json::Object>(&entry.v);
    if (record == nullptr) {
      continue;
    }
    auto it = record->find("href");
    if (it == record->end()) {
      continue;
    }
    const auto* value = std::get_if<std::string>(&it->second.v);
    if (value != nullptr && *value == href) {
      return true;
    }
  }
  return false;
}

} // namespace

boost::asio::awaitable<void> AddService(server::ReplyWriter& w, server::Request& r) {
  formdata::BodyBuffer body(*r.body);
  formdata::Form form;
  std::string error;
  bool read = co_await formdata::ReadForm(r, body, kFormMemory, form, error);
  if (!read) {
    // Try again over what the first reading left of the body, with more memory.
    read = co_await formdata::ReadForm(r, body, kRetryFormMemory, form, error);
  }
  // img stays null both when the form could not be read and when it has no "img" file. The second
  // case gets its own error text, so one print covers both.
  const formdata::FilePart* img = read ? form.File("img") : nullptr;
  if (read && img == nullptr) {
    error = "http: no such file";
  }
  if (img == nullptr) {
    printLine("error retrieving the file: ", error);
    co_return;
  }

  {
    // Joins the upload directory and the uploaded file's own name. O_TRUNC below then replaces any
    // file of that name.
    std::string dstPath = envValue("IMG_UPLOAD_PATH") + "/" + img->fileName;
    // UniqueFd closes the file when this block ends, before the services file is touched.
    server::UniqueFd dst(::open(dstPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (dst.Get() < 0) {
      printLine("Error creating destination file:", server::PathErrorText("open", dstPath, errno));
      co_return;
    }
    if (!copyPart(*img, dst.Get(), dstPath, error)) {
      printLine("Error copying file:", error);
      co_return;
    }
  }

  std::string href(form.Value("href"));
  std::string text(form.Value("text"));
  json::Object newService;
  newService["img"] = json::Value("img/" + img->fileName);
  newService["href"] = json::Value(href);
  newService["text"] = json::Value(text);
  // The text has "icon" appended with no space, so "Mail" gives "Mailicon".
  newService["alt"] = json::Value(text + "icon");
  newService["key"] = json::Value(NewUuid());

  std::string encoded;
  // Both are set inside the blocking task and read after it. The reference captures hold because
  // the coroutine waits for the task to finish.
  bool duplicate = false;
  // Read, test, append and write as one step against other adds and replacements, on the
  // blocking pool: the write waits for the disk.
  co_await server::RunBlocking([&] {
    std::lock_guard lock(ServicesFileLock());
    // ReadServicesFile and DecodeServices throw RequestAborted on failure; the lock_guard releases
    // the lock as the exception leaves.
    std::string allservices = ReadServicesFile();
    ServiceList allservicesmap = DecodeServices(allservices);
    duplicate = listsHref(allservicesmap, href);
    if (!duplicate) {
      allservicesmap.emplace_back(std::move(newService));
      encoded = EncodeServices(allservicesmap);
      WriteServicesFile(encoded);
    }
  });
  // A duplicate leaves the file untouched, and the reply is the fixed status text rather than the
  // list.
  if (duplicate) {
    co_await w.Write(kAlreadyExists);
    co_return;
  }
  co_await w.Write(encoded);
}

} // namespace api
