/*
 * Guesses a media type from a body's leading bytes. SniffContentType trims the input to 512 bytes,
 * finds where leading whitespace ends, and walks a fixed signature table in order. Each entry's
 * kind selects one matcher and decides whether it sees the raw bytes or the bytes after the
 * whitespace. The first matching entry gives the type. The final text entry catches anything free
 * of binary control bytes, so only data holding such a byte can reach the octet-stream fallback.
 */
#include "server/sniff.h"

#include <cstddef>
#include <cstdint>

// WHATWG MIME Sniffing, the signatures a server may use without a claimed type.
namespace server {

namespace {

// Only this many leading bytes are examined; a signature or binary byte past it is never seen.
constexpr std::size_t kSniffLen = 512;
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// HtmlTag, MaskedFromW and Text are checked after leading whitespace; Prefix, Masked and Mp4 are
// checked from the very first byte.
enum class Kind { HtmlTag, Prefix, Masked, MaskedFromW, Mp4, Text };

struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask; // only for masked signatures; same length as `pattern`
  std::string_view type;
};

using namespace std::string_view_literals;

// Table order matters: the first match wins.
constexpr Signature kSignatures[] = {
    {Kind::HtmlTag, "<!DOCTYPE HTML", {}, kHtml},
    {Kind::HtmlTag, "<HTML", {}, kHtml},
    {Kind::HtmlTag, "<HEAD", {}, kHtml},
    {Kind::HtmlTag, "<SCRIPT", {}, kHtml},
    {Kind::HtmlTag, "<IFRAME", {}, kHtml},
    {Kind::HtmlTag, "<H1", {}, kHtml},
    {Kind::HtmlTag, "<DIV", {}, kHtml},
    {Kind::HtmlTag, "<FONT", {}, kHtml},
    {Kind::HtmlTag, "<TABLE", {}, kHtml},
    {Kind::HtmlTag, "<A", {}, kHtml},
    {Kind::HtmlTag, "<STYLE", {}, kHtml},
    {Kind::HtmlTag, "<TITLE", {}, kHtml},
    {Kind::HtmlTag, "<B", {}, kHtml},
    {Kind::HtmlTag, "<BODY", {}, kHtml},
    {Kind::HtmlTag, "<BR", {}, kHtml},
    {Kind::HtmlTag, "<P", {}, kHtml},
    {Kind::HtmlTag, "<!--", {}, kHtml},
    {Kind::MaskedFromW, "<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8"},
    {Kind::Prefix, "%PDF-", {}, "application/pdf"},
    {Kind::Prefix, "%!PS-Adobe-", {}, "application/postscript"},
    {Kind::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {Kind::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {Kind::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kText},
    {Kind::Prefix, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {Kind::Prefix, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {Kind::Prefix, "BM", {}, "image/bmp"},
    {Kind::Prefix, "GIF87a", {}, "image/gif"},
    {Kind::Prefix, "GIF89a", {}, "image/gif"},
    {Kind::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {Kind::Prefix, "\x89PNG\x0D\x0A\x1A\x0A", {}, "image/png"},
    {Kind::Prefix, "\xFF\xD8\xFF", {}, "image/jpeg"},
    {Kind::Masked, "FORM\x00\x00\x00\x00\x41IFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {Kind::Masked, "ID3", "\xFF\xFF\xFF", "audio/mpeg"},
    {Kind::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"},
    {Kind::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"},
    {Kind::Masked, "RIFF\x00\x00\x00\x00\x41VI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {Kind::Masked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {Kind::Mp4, {}, {}, "video/mp4"},
    {Kind::Prefix, "\x1A\x45\xDF\xA3", {}, "video/webm"},
    {Kind::Masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {Kind::Prefix, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {Kind::Prefix, "OTTO", {}, "font/otf"},
    {Kind::Prefix, "ttcf", {}, "font/collection"},
    {Kind::Prefix, "wOFF", {}, "font/woff"},
    {Kind::Prefix, "wOF2", {}, "font/woff2"},
    {Kind::Prefix, "\x1F\x8B\x08", {}, "application/x-gzip"},
    {Kind::Prefix, "PK\x03\x04", {}, "application/zip"},
    {Kind::Prefix, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::Prefix, "Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::Prefix, "\x00\x61sm"sv, {}, "application/wasm"},
    {Kind::Text, {}, {}, kText},
};
// The build fails if entries are added or removed without updating this count.
static_assert(std::size(kSignatures) == 51);

bool isWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

bool isBinary(unsigned char c) {
  // These control bytes mark data as binary. Tab, newline, form feed, carriage return and 0x1B are
  // left out, so they do not disqualify text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char upper(unsigned char c) {
  // Upper-cases ASCII letters only, so tags match the upper-case table without regard to case;
  // bytes above 0x7F are unchanged.
  return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

bool matchHtmlTag(std::string_view data, std::string_view tag) {
  // The tag needs one more byte after it, and that byte must be a space or '>'. "<html>" matches,
  // while "<htmlx" and a bare "<html" do not. "<B" therefore never matches "<BODY", which has its
  // own entry.
  if (data.size() < tag.size() + 1) {
    return false;
  }
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (upper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(tag[i])) {
      return false;
    }
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool matchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A mask byte of 0 accepts any data byte at that position; 0xFF demands an exact match.
    if ((data[i] & mask[i]) != pattern[i]) {
      return false;
    }
  }
  return true;
}

bool matchMp4(std::string_view data) {
  if (data.size() < 12) {
    return false;
  }
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  // The first four bytes are a big-endian box length, so 00 00 00 18 gives 24. It must be a
  // multiple of 4, fit inside the data and be followed by "ftyp".
  std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (boxSize % 4 != 0 || boxSize > data.size() || data.substr(4, 4) != "ftyp") {
    return false;
  }
  // boxSize and st are multiples of 4, so st + 3 stays inside the box.
  for (std::uint32_t st = 8; st < boxSize; st += 4) {
    // With a boxSize of 24, offsets 8, 16 and 20 are compared, and 12 is skipped.
    if (st == 12) {
      continue; // the minor version, not a brand
    }
    if (data.substr(st, 3) == "mp4") {
      return true;
    }
  }
  return false;
}

bool matchText(std::string_view data) {
  // An empty span passes, so empty or all-whitespace input is reported as text/plain.
  for (unsigned char c : data) {
    if (isBinary(c)) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string_view SniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) {
    data = data.substr(0, kSniffLen);
  }
  std::size_t w = 0;
  // Leading whitespace is skipped once here, and fromW is shared by the matchers that tolerate it.
  while (w < data.size() && isWhiteSpace(static_cast<unsigned char>(data[w]))) {
    ++w;
  }
  std::string_view fromW = data.substr(w);
  for (const Signature& sig : kSignatures) {
    bool matched = false;
    switch (sig.kind) {
    case Kind::HtmlTag:
      matched = matchHtmlTag(fromW, sig.pattern);
      break;
    case Kind::Prefix:
      matched = data.starts_with(sig.pattern);
      break;
    case Kind::Masked:
      matched = matchMasked(data, sig.pattern, sig.mask);
      break;
    case Kind::MaskedFromW:
      matched = matchMasked(fromW, sig.pattern, sig.mask);
      break;
    case Kind::Mp4:
      matched = matchMp4(data);
      break;
    case Kind::Text:
      matched = matchText(fromW);
      break;
    }
    if (matched) {
      return sig.type;
    }
  }
  // Reached only when the trimmed data holds a binary control byte and no binary signature
  // matched.
  return "application/octet-stream";
}

} // namespace server
