#include "server/sniff.h"

// Placeholder until the full signature table lands: text or binary only.
namespace server {

std::string_view SniffContentType(std::string_view data) {
  if (data.size() > 512) {
    data = data.substr(0, 512);
  }
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

} // namespace server
