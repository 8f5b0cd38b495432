/*
 * Turns a "bytes=" Range header into offset/length pairs clipped to the file size. Each
 * comma-separated element is trimmed and parsed as "a-b", "a-" or "-n". A syntax error anywhere
 * clears the vector and yields Invalid, while an element that starts at or past the end is only
 * dropped. After parsing, an empty list gives NoOverlap or Whole, and ranges whose lengths add up
 * to more than the file give Whole.
 */
#include "fileserver/ranges.h"

#include <charconv>

namespace fileserver {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  std::size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// A non-negative decimal number made of digits only.
bool parseNumber(std::string_view s, std::int64_t& out) {
  // The leading-digit check rejects an empty string and a minus sign, which std::from_chars would
  // accept for a signed type.
  if (s.empty() || s[0] < '0' || s[0] > '9') {
    return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // A number too large for int64 sets ec, so it counts as invalid instead of wrapping.
  return ec == std::errc{} && end == s.data() + s.size();
}

} // namespace

RangeResult ParseRange(std::string_view header, std::int64_t size, std::vector<ByteRange>& ranges) {
  ranges.clear();
  if (header.empty()) {
    return RangeResult::Whole;
  }
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) {
    return RangeResult::Invalid;
  }
  header.remove_prefix(kPrefix.size());

  bool dropped = false;
  while (true) {
    std::size_t comma = header.find(',');
    // With no comma, substr(0, npos) takes the rest of the header. Empty elements, as in
    // "bytes=0-1,,2-3", are skipped.
    std::string_view element = trim(header.substr(0, comma));
    if (!element.empty()) {
      std::size_t dash = element.find('-');
      if (dash == std::string_view::npos) {
        ranges.clear();
        return RangeResult::Invalid;
      }
      std::string_view first = trim(element.substr(0, dash));
      std::string_view last = trim(element.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // Suffix form: the last N bytes.
        std::int64_t n = 0;
        if (!parseNumber(last, n)) {
          ranges.clear();
          return RangeResult::Invalid;
        }
        if (n > size) {
          n = size;
        }
        // Example: for size 100, "-30" gives start 70 and length 30, and "-500" is clipped to n =
        // 100 with start 0.
        r.start = size - n;
        r.length = n;
        if (n == 0) {
          // Zero bytes from the end (or of an empty file) cannot be satisfied (RFC 9110 14.1.1);
          // keeping it would describe a reply like "bytes 0--1/0".
          dropped = true;
          r.length = -1;
        }
      } else {
        std::int64_t a = 0;
        if (!parseNumber(first, a)) {
          ranges.clear();
          return RangeResult::Invalid;
        }
        // Example: "bytes=100-" on a 100-byte file starts at the end, so the element is dropped
        // rather than made invalid.
        if (a >= size) {
          dropped = true;
          r.length = -1;
        } else {
          r.start = a;
          if (last.empty()) {
            r.length = size - a;
          } else {
            std::int64_t b = 0;
            if (!parseNumber(last, b) || b < a) {
              ranges.clear();
              return RangeResult::Invalid;
            }
            if (b >= size) {
              // Example: for size 100, "90-200" becomes b = 99, giving length 10.
              b = size - 1;
            }
            r.length = b - a + 1;
          }
        }
      }
      if (r.length >= 0) {
        ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    header.remove_prefix(comma + 1);
  }

  if (ranges.empty()) {
    // If elements were dropped from a non-empty file, nothing overlapped. An empty file, or a
    // header holding only empty elements, is served whole.
    return dropped && size > 0 ? RangeResult::NoOverlap : RangeResult::Whole;
  }
  std::int64_t total = 0;
  for (const ByteRange& r : ranges) {
    total += r.length; // each length is at most `size`, so stopping at once cannot overflow
    if (total > size) {
      ranges.clear();
      return RangeResult::Whole;
    }
  }
  return RangeResult::Partial;
}

} // namespace fileserver
