#pragma once

#include <string>
#include <string_view>

namespace formdata {

/// Decodes quoted-printable text (RFC 2045 6.7) fed in pieces of any size. "=XX" (either
/// letter case) gives a byte, "=" at the end of a line joins it to the next, white space at
/// the end of a line is dropped, and line breaks are kept as they came. An "=" that starts
/// no valid escape stays as it is (RFC 2045 6.7, note 2).
class QuotedPrintableDecoder {
public:
  /// Decodes what `in` completes and appends it to `out`.
  void Feed(std::string_view in, std::string& out);
  /// Decodes the rest at the end of the input.
  void Finish(std::string& out);

private:
  void decodeLine(std::string_view line, std::string_view lineBreak, std::string& out);
  void flushLongLine(std::string& out);

  std::string line_; // the current line, not yet complete
};

} // namespace formdata
