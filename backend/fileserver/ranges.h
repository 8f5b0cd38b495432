#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace fileserver {

/// A run of bytes of a file: the offset of its first byte and its length.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

enum class RangeResult {
  Whole,     // send the whole file with 200
  Partial,   // send the ranges, in request order, with 206
  Invalid,   // 416 "invalid range"
  NoOverlap, // 416 "invalid range: failed to overlap"
};

/// Reads a "Range" header value against a file of `size` bytes. On `Partial`, `ranges` holds
/// the ranges in request order (neither sorted nor merged); otherwise it is left empty. Ranges
/// adding up to more than the file are not worth serving: the result is then `Whole`.
RangeResult ParseRange(std::string_view header, std::int64_t size, std::vector<ByteRange>& ranges);

} // namespace fileserver
