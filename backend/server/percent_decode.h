#pragma once

#include <string>
#include <string_view>

#include "server/hex_digit.h"

namespace server {

/// What a "+" stands for: itself in paths, a space in form-encoded text.
enum class PlusSign { Literal, Space };

/// The byte that the escape starting at `in[at]` (a "%" and two hexadecimal digits) stands
/// for, or -1 when two hexadecimal digits do not follow.
inline int EscapedByte(std::string_view in, std::size_t at) {
  if (at + 2 >= in.size()) {
    return -1;
  }
  int hi = HexDigitValue(in[at + 1]);
  int lo = HexDigitValue(in[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

/// Appends the percent-decoding of `in` to `out`. Returns false at the first "%" that is not
/// followed by two hexadecimal digits; `out` then holds what was decoded before it.
bool AppendPercentDecoded(std::string_view in, std::string& out,
                          PlusSign plus = PlusSign::Literal);

/// Percent-decodes `in` into `out`. Returns false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out);

} // namespace server
