#pragma once

// UTF-8 checks shared by the decoder and the encoder.

#include <cstddef>

namespace json {

/// The UTF-8 encoding of U+FFFD, which stands in for each byte that is not valid UTF-8.
inline constexpr char kReplacementChar[] = "\xEF\xBF\xBD";

/// Returns the length (2 to 4) of the well-formed multi-byte UTF-8 sequence starting at `p`,
/// or 0 when the byte at `p` does not start one (overlong forms, surrogates and code points
/// above U+10FFFF are not well formed). `p` must point before `end` at a byte >= 0x80.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const std::size_t avail = static_cast<std::size_t>(end - p);
  const unsigned char b0 = p[0];
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return avail >= 2 && cont(p[1]) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) {
      return 0;
    }
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) {
      return 0;
    }
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

} // namespace json
