/*
 * Decides how a request's conditional headers bear on a file known only by its modification time,
 * checking them in the order given in the header's comment. Entity-tag lists are scanned by a
 * small tokenizer that stops at the first malformed element, and a list can only match through
 * "*". Dates are parsed by server::ParseHttpDate and compared with the whole seconds of the mtime.
 * The result tells the caller whether to serve the file, answer 304 or answer 412, and whether a
 * "Range" header still applies.
 */
#include "fileserver/preconditions.h"

#include "server/http_date.h"

namespace fileserver {

namespace {

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) {
    s.remove_prefix(1);
  }
}

bool isEtagChar(unsigned char c) {
  // Accepts "!" and every byte from "#" upward except DEL, including bytes from 0x80 up. A double
  // quote ends the tag, and a space or control byte makes the tag malformed.
  return c == 0x21 || (c >= 0x23 && c != 0x7F);
}

// Consumes an entity tag (optional "W/", then a quoted string) from the front of `s`.
bool consumeEntityTag(std::string_view& s) {
  // Works on a copy so that `s` stays where it was on failure; only a complete tag advances it.
  std::string_view rest = s;
  if (rest.starts_with("W/")) {
    rest.remove_prefix(2);
  }
  if (rest.empty() || rest[0] != '"') {
    return false;
  }
  for (std::size_t i = 1; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == '"') {
      s = rest.substr(i + 1);
      return true;
    }
    if (!isEtagChar(c)) {
      return false;
    }
  }
  return false;
}

bool isGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

} // namespace

bool EntityTagListHasStar(std::string_view value) {
  while (true) {
    skipSpace(value);
    if (value.empty()) {
      return false;
    }
    if (value[0] == '*') {
      return true;
    }
    if (!consumeEntityTag(value)) {
      return false;
    }
    skipSpace(value);
    // Elements must be separated by commas. A missing comma counts as a malformed list, so "\"a\"
    // *" gives false.
    if (value.empty() || value[0] != ',') {
      return false;
    }
    value.remove_prefix(1);
  }
}

bool NotModifiedSince(std::string_view value, const timespec& mtime) {
  std::time_t since = 0;
  if (value.empty() || IsZeroTime(mtime) || !server::ParseHttpDate(value, since)) {
    return false;
  }
  // Example: an mtime of 1000.9 s against a date of 1000 s counts as not modified, because only
  // tv_sec is compared.
  return mtime.tv_sec <= since;
}

Preconditions EvaluatePreconditions(const server::Fields& fields, std::string_view method,
                                    const timespec& mtime) {
  Preconditions out;
  std::string_view ifMatch = fields.Get("If-Match");
  if (!ifMatch.empty()) {
    if (!EntityTagListHasStar(ifMatch)) {
      out.result = PreconditionResult::Failed;
      return out;
    }
  } else {
    std::string_view ius = fields.Get("If-Unmodified-Since");
    std::time_t since = 0;
    // Only an mtime later than the date fails the request; an unparsable date or an unset mtime
    // makes this header have no effect.
    if (!ius.empty() && !IsZeroTime(mtime) && server::ParseHttpDate(ius, since) &&
        mtime.tv_sec > since) {
      out.result = PreconditionResult::Failed;
      return out;
    }
  }

  std::string_view ifNoneMatch = fields.Get("If-None-Match");
  if (!ifNoneMatch.empty()) {
    if (EntityTagListHasStar(ifNoneMatch)) {
      out.result =
          isGetOrHead(method) ? PreconditionResult::NotModified : PreconditionResult::Failed;
      return out;
    }
  } else if (isGetOrHead(method) && NotModifiedSince(fields.Get("If-Modified-Since"), mtime)) {
    out.result = PreconditionResult::NotModified;
    return out;
  }

  std::string_view ifRange = fields.Get("If-Range");
  if (isGetOrHead(method) && !ifRange.empty() && !fields.Get("Range").empty()) {
    std::string_view rest = ifRange;
    skipSpace(rest);
    // No entity tag can match, so the ranges are dropped and the whole file is sent.
    if (consumeEntityTag(rest)) {
      out.rangeApplies = false;
    } else {
      std::time_t date = 0;
      // The date must equal the mtime's whole seconds exactly. An unparsable value also makes the
      // range not apply.
      out.rangeApplies = server::ParseHttpDate(ifRange, date) && date == mtime.tv_sec;
    }
  }
  return out;
}

} // namespace fileserver
