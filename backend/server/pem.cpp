/*
 * Extracts PEM blocks from text. ParsePemBlocks finds each "-----BEGIN " that starts a line and
 * hands the text from there to parseBlock. parseBlock reads the type from that line, finds the
 * matching END line, skips any header lines and decodes the body with decodeBase64. When a block
 * fails, the search resumes just past its BEGIN marker, so later blocks are still found.
 */
#include "server/pem.h"

namespace server {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Standard base64 with padding; white space anywhere is ignored.
bool decodeBase64(std::string_view in, std::string& out) {
  out.clear();
  unsigned bits = 0;
  int count = 0;
  // `symbols` counts both data characters and "=", so their total can be checked to be a multiple
  // of four.
  int padding = 0;
  std::size_t symbols = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    }
    if (c == '=') {
      ++padding;
      ++symbols;
      continue;
    }
    int v = base64Value(c);
    // A data character after any "=" is rejected, so padding can only come at the end.
    if (v < 0 || padding > 0) {
      return false;
    }
    ++symbols;
    bits = (bits << 6) | static_cast<unsigned>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xff);
      out += static_cast<char>((bits >> 8) & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  if (symbols % 4 != 0 || padding > 2) {
    return false;
  }
  // The symbols left before the padding decide the tail. Two carry 12 bits and give one byte;
  // three carry 18 bits and give two bytes; the low 4 or 2 bits are dropped. For "TQ==": T = 19, Q
  // = 16, bits = 19 * 64 + 16 = 1232, and 1232 >> 4 = 77, the byte "M".
  if (count == 2 && padding == 2) {
    out += static_cast<char>((bits >> 4) & 0xff);
  } else if (count == 3 && padding == 1) {
    out += static_cast<char>((bits >> 10) & 0xff);
    out += static_cast<char>((bits >> 2) & 0xff);
  } else if (count != 0 || padding != 0) {
    return false;
  }
  return true;
}

// Parses the block whose BEGIN line starts at `text[0]`. On success sets `next` to the
// offset just past the END line.
bool parseBlock(std::string_view text, PemBlock& block, std::size_t& next) {
  std::size_t lineEnd = text.find('\n');
  std::string_view line = trimRight(text.substr(0, lineEnd));
  if (line.size() < kBegin.size() + kDashes.size() || !line.ends_with(kDashes)) {
    return false;
  }
  std::string_view type =
      line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
  if (lineEnd == std::string_view::npos) {
    return false;
  }
  std::string endLine = std::string(kEnd) + std::string(type) + std::string(kDashes);
  std::size_t bodyStart = lineEnd + 1;
  std::size_t endAt = text.find(endLine, bodyStart);
  // The END line must start a line of its own. The one exception is an empty body, where it
  // directly follows the BEGIN line.
  if (endAt == std::string_view::npos ||
      (endAt > bodyStart && text[endAt - 1] != '\n')) {
    return false;
  }
  std::string_view body = text.substr(bodyStart, endAt - bodyStart);
  // Header lines ("Proc-Type: 4,ENCRYPTED") come first and end at an empty line.
  if (std::string_view first = body.substr(0, body.find('\n'));
      first.find(':') != std::string_view::npos) {
    std::size_t blank = body.find("\n\n");
    std::size_t blankCr = body.find("\n\r\n");
    if (blank == std::string_view::npos && blankCr == std::string_view::npos) {
      return false;
    }
    // The data starts after the first blank line, which may be "\n\n" or "\n\r\n", whichever comes
    // first.
    std::size_t cut = std::min(blank == std::string_view::npos ? body.size() : blank + 2,
                               blankCr == std::string_view::npos ? body.size() : blankCr + 3);
    body.remove_prefix(cut);
  }
  if (!decodeBase64(body, block.der)) {
    return false;
  }
  block.type = std::string(type);
  // `next` is counted from the BEGIN marker, so the caller adds its own offset to it.
  next = endAt + endLine.size();
  return true;
}

} // namespace

std::vector<PemBlock> ParsePemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(kBegin, pos);
    if (at == std::string_view::npos) {
      break;
    }
    if (at > 0 && text[at - 1] != '\n') {
      pos = at + kBegin.size();  // BEGIN must start a line
      continue;
    }
    PemBlock block;
    std::size_t next = 0;
    if (parseBlock(text.substr(at), block, next)) {
      blocks.push_back(std::move(block));
      pos = at + next;
    } else {
      pos = at + kBegin.size();
    }
  }
  return blocks;
}

bool IsPrivateKeyBlockType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

} // namespace server
