/*
 * Percent-decodes text; PlusSign decides whether "+" stays as it is or becomes a space.
 */
#include "server/percent_decode.h"

namespace server {

bool AppendPercentDecoded(std::string_view in, std::string& out, PlusSign plus) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plus == PlusSign::Space) {
      c = ' ';
    } else if (c == '%') {
      int byte = EscapedByte(in, i);
      if (byte < 0) {
        return false;
      }
      c = static_cast<char>(byte);
      // This skips the two hexadecimal digits, and the loop's own step moves past them, so "a%2Fb"
      // decodes to "a/b".
      i += 2;
    }
    out += c;
  }
  return true;
}

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  return AppendPercentDecoded(in, out);
}

} // namespace server
