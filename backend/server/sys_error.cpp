/*
 * Builds lower-cased operating-system error texts for messages and logs.
 */
#include "server/sys_error.h"

#include <cstring>

namespace server {

std::string SystemErrorText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lowers only a capital first letter that is not followed by another capital, so texts that
  // begin with an acronym keep their case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] + 32);
  }
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += SystemErrorText(err);
  return out;
}

} // namespace server
