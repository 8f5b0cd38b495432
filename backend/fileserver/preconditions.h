#pragma once

#include "server/fields.h"

#include <ctime>
#include <string_view>

namespace fileserver {

enum class PreconditionResult {
  Proceed,     // serve the file
  NotModified, // 304
  Failed,      // 412
};

/// What the conditional headers of a request say about a file modified at `mtime`.
struct Preconditions {
  PreconditionResult result = PreconditionResult::Proceed;
  /// False when "If-Range" tells to ignore the "Range" header and send the whole file.
  bool rangeApplies = true;
};

/// Evaluates "If-Match", "If-Unmodified-Since", "If-None-Match", "If-Modified-Since" and
/// "If-Range" in that order (RFC 9110 13.2.2). This server sends no entity tags, so no tag in
/// a request ever matches; only "*" does. Times are compared in whole seconds.
Preconditions EvaluatePreconditions(const server::Fields& fields, std::string_view method,
                                    const timespec& mtime);

/// The not-modified test of "If-Modified-Since": true when `value` is an HTTP date and `mtime`
/// is not later than it. Always false for an unset (zero) modification time.
bool NotModifiedSince(std::string_view value, const timespec& mtime);

/// True when the entity-tag list `value` holds "*" before any malformed element.
bool EntityTagListHasStar(std::string_view value);

/// True for a modification time that is unset or exactly the Unix epoch.
inline bool IsZeroTime(const timespec& t) {
  return t.tv_sec == 0 && t.tv_nsec == 0;
}

} // namespace fileserver
