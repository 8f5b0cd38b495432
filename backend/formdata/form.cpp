/*
 * Reads a multipart/form-data request into a Form, taking the query pairs first and then each part
 * as a text value or a file. ReadForm finds the boundary in Content-Type and drives a PartsReader,
 * which pulls parts from a MultipartReader. Names, values and in-memory file contents are charged
 * against one byte budget, and header lines against a line limit. File contents stay in memory
 * within a separate allowance; the first part that overflows it creates one shared temporary file,
 * and that part and any later oversized parts are appended to it. On failure, the form is rebuilt
 * from the query alone.
 */
#include "formdata/form.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "formdata/media_type.h"
#include "formdata/multipart_reader.h"
#include "formdata/query.h"

namespace formdata {

namespace {

// 10 << 20 is 10,485,760 bytes.
constexpr std::int64_t kExtraBudget = 10 << 20; // for everything but file contents on disk
constexpr std::int64_t kMaxParts = 1000;
constexpr std::int64_t kMaxHeaderLines = 10000;
constexpr std::int64_t kEntryOverhead = 200; // charged per entry besides its bytes
constexpr std::size_t kCopyChunk = 64 * 1024;

const char kTooLarge[] = "multipart: message too large";

bool multipartBoundary(const server::Request& req, std::string& boundary, std::string& error) {
  std::string type;
  MediaParams params;
  if (!req.fields.Has("Content-Type") ||
      !ParseMediaType(req.fields.Get("Content-Type"), type, params) ||
      type != "multipart/form-data") {
    error = "request Content-Type isn't multipart/form-data";
    return false;
  }
  auto it = params.find("boundary");
  if (it == params.end()) {
    error = "no multipart boundary param in Content-Type";
    return false;
  }
  boundary = it->second;
  return true;
}

// Appends to a buffer whose final size is known to stay within `limit`, without letting its
// capacity run past that limit.
void appendWithin(std::string& s, std::string_view bytes, std::size_t limit) {
  std::size_t need = s.size() + bytes.size();
  if (need > s.capacity()) {
    // Doubling keeps appends amortized, and the cap keeps capacity within the budget. Example: at
    // 48 KiB used with 64 KiB capacity, appending 64 KiB needs 112 KiB, so min(128 KiB, limit) is
    // reserved.
    s.reserve(std::min(std::max(need, s.capacity() * 2), limit));
  }
  s.append(bytes);
}

class PartsReader {
public:
  PartsReader(BodyBuffer& body, std::string_view boundary, std::int64_t maxMemory, Form& form)
      : reader_(body, boundary), form_(form), budget_(maxMemory + kExtraBudget),
        fileAllowance_(maxMemory), chunk_(kCopyChunk, '\0') {}

  asio::awaitable<bool> ReadAll(std::string& error) {
    for (;;) {
      server::Fields header;
      std::int64_t lines = 0;
      bool more =
          co_await reader_.NextPart(header, lines, HeaderLimits{linesLeft_, budget_}, error);
      if (!more) {
        // When no part is left, the read succeeds only if NextPart reported no error.
        co_return error.empty();
      }
      if (++parts_ > kMaxParts) {
        error = kTooLarge;
        co_return false;
      }
      std::string disposition;
      MediaParams params;
      if (!ParseMediaType(header.Get("Content-Disposition"), disposition, params) ||
          disposition != "form-data") {
        // Parts that are not form-data, or that have no name, are skipped but still count toward
        // kMaxParts.
        continue;
      }
      std::string name = params["name"];
      if (name.empty()) {
        continue;
      }
      if (!charge(static_cast<std::int64_t>(name.size()) + kEntryOverhead, error)) {
        co_return false;
      }
      std::string fileName = params["filename"];
      bool ok = false;
      if (fileName.empty()) {
        ok = co_await readField(name, error);
      } else {
        // Only file parts keep their header in the form, so only their header lines are taken from
        // the line allowance.
        linesLeft_ -= lines;
        ok = co_await readFile(name, fileName, std::move(header), error);
      }
      if (!ok) {
        co_return false;
      }
    }
  }

private:
  bool charge(std::int64_t bytes, std::string& error) {
    budget_ -= bytes;
    if (budget_ < 0) {
      error = kTooLarge;
      return false;
    }
    return true;
  }

  asio::awaitable<bool> readField(const std::string& name, std::string& error) {
    std::string value;
    for (;;) {
      std::size_t n = co_await reader_.ReadContent(std::span<char>(chunk_), error);
      if (!error.empty()) {
        co_return false;
      }
      if (n == 0) {
        break;
      }
      // Checked for each chunk before appending, so an oversized field fails without being fully
      // buffered.
      if (static_cast<std::int64_t>(value.size() + n) > budget_) {
        error = kTooLarge;
        co_return false;
      }
      appendWithin(value, std::string_view(chunk_.data(), n), static_cast<std::size_t>(budget_));
    }
    // The loop already kept the value within budget_, so this charge only subtracts it for the
    // parts that follow.
    if (!charge(static_cast<std::int64_t>(value.size()), error)) {
      co_return false;
    }
    form_.values[name].push_back(std::move(value));
    co_return true;
  }

  asio::awaitable<bool> readFile(const std::string& name, const std::string& fileName,
                                 server::Fields header, std::string& error) {
    FilePart part;
    part.fileName = LastPathElement(fileName);
    part.header = std::move(header);

    // Hold the content in memory while it fits what is left of the allowance.
    std::string content;
    std::size_t pending = 0; // bytes in chunk_ that did not fit
    for (;;) {
      std::size_t n = co_await reader_.ReadContent(std::span<char>(chunk_), error);
      if (!error.empty()) {
        co_return false;
      }
      if (n == 0) {
        break;
      }
      // Example: with a 100 KiB allowance, 64 KiB held and a new 64 KiB chunk, 128 KiB exceeds the
      // allowance, so the chunk is kept pending and the part moves to disk.
      if (static_cast<std::int64_t>(content.size() + n) > fileAllowance_) {
        pending = n;
        break;
      }
      appendWithin(content, std::string_view(chunk_.data(), n),
                   static_cast<std::size_t>(fileAllowance_));
    }

    if (pending == 0) {
      part.size = static_cast<std::int64_t>(content.size());
      // A file kept in memory draws on both fileAllowance_ and the general budget.
      fileAllowance_ -= part.size;
      if (!charge(part.size, error)) {
        co_return false;
      }
      part.content = std::move(content);
      form_.files[name].push_back(std::move(part));
      co_return true;
    }

    // Too large for memory: the whole part goes to the form's temporary file.
    if (!tempFile_) {
      tempFile_ = TempFile::Create(error);
      if (!tempFile_) {
        co_return false;
      }
    }
    // Parts are appended back to back in the one temporary file, and offset marks where this part
    // begins.
    part.offset = tempFile_->Size();
    // The bytes held in memory go first and the pending chunk second, keeping the content in
    // order.
    bool written = tempFile_->Append(content, error) &&
                   tempFile_->Append(std::string_view(chunk_.data(), pending), error);
    // Swapping with an empty string releases the capacity, not just the size.
    std::string().swap(content);
    while (written) {
      std::size_t n = co_await reader_.ReadContent(std::span<char>(chunk_), error);
      if (!error.empty()) {
        co_return false;
      }
      if (n == 0) {
        break;
      }
      written = tempFile_->Append(std::string_view(chunk_.data(), n), error);
    }
    if (!written) {
      co_return false;
    }
    // Parts on disk charge neither budget; their size is measured from the file's growth.
    part.size = tempFile_->Size() - part.offset;
    part.file = tempFile_;
    form_.files[name].push_back(std::move(part));
    co_return true;
  }

  MultipartReader reader_;
  Form& form_;
  std::int64_t budget_;        // bytes left for everything not on disk
  std::int64_t fileAllowance_; // bytes left for file contents in memory
  std::int64_t linesLeft_ = kMaxHeaderLines;
  std::int64_t parts_ = 0;
  std::shared_ptr<TempFile> tempFile_;
  std::string chunk_;
};

} // namespace

std::int64_t FilePart::ReadAt(std::span<char> out, std::int64_t at) const {
  if (at >= size) {
    return 0;
  }
  std::size_t n = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), size - at));
  if (InMemory()) {
    std::memcpy(out.data(), content.data() + at, n);
    return static_cast<std::int64_t>(n);
  }
  for (;;) {
    ssize_t got = ::pread(file->Fd(), out.data(), n, static_cast<off_t>(offset + at));
    // A read interrupted by a signal is retried; any other failure returns -1 with errno set.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // pread may return fewer than n bytes, and that count is what the caller receives.
    return got;
  }
}

std::string_view Form::Value(std::string_view name) const {
  auto it = values.find(name);
  // A name present with an empty list is treated as absent.
  return it == values.end() || it->second.empty() ? std::string_view{} : it->second.front();
}

const FilePart* Form::File(std::string_view name) const {
  auto it = files.find(name);
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::string LastPathElement(std::string_view name) {
  // Example: "dir/sub/a.png/" gives "a.png" and "///" gives "/". Backslashes are not separators.
  while (!name.empty() && name.back() == '/') {
    name.remove_suffix(1);
  }
  if (name.empty()) {
    return "/";
  }
  std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

asio::awaitable<bool> ReadForm(const server::Request& req, BodyBuffer& body,
                               std::int64_t maxMemory, Form& form, std::string& error) {
  error.clear();
  // Resetting first keeps values from an earlier read out of this form.
  form = Form{};
  ParseQuery(req.query, form.values);
  std::string boundary;
  if (!multipartBoundary(req, boundary, error)) {
    co_return false;
  }
  bool ok = false;
  {
    // The block ends the PartsReader's life, and with it its reference to the temporary file,
    // before the form may be reset below.
    PartsReader parts(body, boundary, maxMemory, form);
    ok = co_await parts.ReadAll(error);
  }
  if (!ok) {
    // Dropping the parts removes the temporary file now.
    form = Form{};
    ParseQuery(req.query, form.values);
  }
  co_return ok;
}

} // namespace formdata
