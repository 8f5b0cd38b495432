// Conditional header evaluation. The input is lines of "Name: value"; the first line is the
// method and the modification time in seconds.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "fileserver/preconditions.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // nextLine returns the text up to the next newline and drops it, with the newline, from in. A
  // last line without a newline empties in.
  auto nextLine = [&in]() {
    std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    return line;
  };
  std::string_view first = nextLine();
  std::string_view method = first.substr(0, first.find(' '));
  timespec mtime{};
  // With no space in the first line, the whole line is the method and mtime stays zero.
  if (first.find(' ') != std::string_view::npos) {
    std::string secs(first.substr(first.find(' ') + 1));
    // strtoll yields 0 for text that is not a number, which also leaves the zero time.
    mtime.tv_sec = static_cast<std::time_t>(std::strtoll(secs.c_str(), nullptr, 10));
  }
  server::Fields fields;
  while (!in.empty()) {
    std::string_view line = nextLine();
    std::size_t colon = line.find(':');
    // Lines without a colon are skipped; the value loses only leading spaces, not tabs or trailing
    // blanks.
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    fields.Add(line.substr(0, colon), value);
  }

  fileserver::Preconditions p = fileserver::EvaluatePreconditions(fields, method, mtime);
  // Without If-Match or If-Unmodified-Since, a Failed result is allowed only for methods other
  // than GET and HEAD.
  if (!fields.Has("If-Match") && !fields.Has("If-Unmodified-Since")) {
    FUZZ_CHECK(p.result != fileserver::PreconditionResult::Failed ||
               (method != "GET" && method != "HEAD"));
  }
  // Every header value also goes through both single-header helpers, only to exercise them on
  // arbitrary text.
  for (const auto& [name, value] : fields.All()) {
    (void)fileserver::NotModifiedSince(value, mtime);
    (void)fileserver::EntityTagListHasStar(value);
  }
  // With a zero modification time, NotModifiedSince must be false for the first header's value,
  // whatever it holds.
  if (fileserver::IsZeroTime(mtime) && !fields.Empty()) {
    FUZZ_CHECK(!fileserver::NotModifiedSince(fields.All()[0].second, mtime));
  }
  return 0;
}
