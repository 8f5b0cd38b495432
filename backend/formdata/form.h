#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formdata/body_buffer.h"
#include "formdata/temp_file.h"
#include "formdata/values.h"
#include "server/fields.h"
#include "server/handler.h"

namespace formdata {

/// An uploaded file of a form: held in memory, or in the form's temporary file.
struct FilePart {
  std::string fileName; // the last path element of the part's "filename"
  server::Fields header;
  std::int64_t size = 0;
  std::string content;                  // the content, when held in memory
  std::shared_ptr<const TempFile> file; // else the temporary file holding it from `offset`
  std::int64_t offset = 0;

  bool InMemory() const { return file == nullptr; }
  /// Copies content bytes from position `at` into `out`. Returns how many (0 at the end), or
  /// -1 with errno set when the temporary file cannot be read.
  std::int64_t ReadAt(std::span<char> out, std::int64_t at) const;
};

/// A read form. Parts kept on disk share one temporary file, which is removed when the form
/// (and every FilePart copied out of it) is gone.
struct Form {
  Values values; // the query's values first, then the body's fields
  std::map<std::string, std::vector<FilePart>, std::less<>> files;

  /// The first value of `name`, or an empty text.
  std::string_view Value(std::string_view name) const;
  /// The first file part called `name`, or null.
  const FilePart* File(std::string_view name) const;
};

/// The last path element of an uploaded file's name: "/" is the only separator, trailing
/// slashes go first, and a name of slashes only becomes "/".
std::string LastPathElement(std::string_view name);

/// Reads the request's form into `form`: the query string's pairs, then the multipart/form-data
/// body read from `body` (which a second reading of the same request can continue). File
/// contents stay in memory while they fit `maxMemory` together; a part that would not fit goes
/// whole to the form's temporary file. On failure returns false with the reason in `error`;
/// `form` then holds the query's values only and the temporary file is already removed.
asio::awaitable<bool> ReadForm(const server::Request& req, BodyBuffer& body,
                               std::int64_t maxMemory, Form& form, std::string& error);

} // namespace formdata
