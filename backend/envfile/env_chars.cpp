#include "envfile/env_chars.h"

namespace envfile {

namespace {

bool isAsciiBlank(unsigned char c) {
  return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// The second byte of the UTF-8 forms of U+0085 and U+00A0 (both lead with 0xC2).
bool isLatin1SpaceTail(unsigned char c) {
  return c == 0x85 || c == 0xA0;
}

bool startsWith(std::string_view text, std::size_t pos, std::string_view prefix) {
  return text.size() - pos >= prefix.size() && text.compare(pos, prefix.size(), prefix) == 0;
}

} // namespace

std::size_t BlankLength(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) {
    return 0;
  }
  auto c = static_cast<unsigned char>(text[pos]);
  if (isAsciiBlank(c)) {
    return 1;
  }
  if (c == 0xC2 && pos + 1 < text.size() &&
      isLatin1SpaceTail(static_cast<unsigned char>(text[pos + 1]))) {
    return 2;
  }
  return 0;
}

bool EndsInBlank(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  if (isAsciiBlank(static_cast<unsigned char>(text.back()))) {
    return true;
  }
  return text.size() >= 2 && static_cast<unsigned char>(text[text.size() - 2]) == 0xC2 &&
         isLatin1SpaceTail(static_cast<unsigned char>(text.back()));
}

std::size_t WhiteSpaceLength(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) {
    return 0;
  }
  if (text[pos] == '\n') {
    return 1;
  }
  if (std::size_t blank = BlankLength(text, pos); blank > 0) {
    return blank;
  }
  // The remaining white space lies above U+00FF: U+1680, U+2000-U+200A, U+2028, U+2029,
  // U+202F, U+205F and U+3000, all three bytes long in UTF-8.
  if (startsWith(text, pos, "\xE1\x9A\x80") || startsWith(text, pos, "\xE2\x80\xA8") ||
      startsWith(text, pos, "\xE2\x80\xA9") || startsWith(text, pos, "\xE2\x80\xAF") ||
      startsWith(text, pos, "\xE2\x81\x9F") || startsWith(text, pos, "\xE3\x80\x80")) {
    return 3;
  }
  if (startsWith(text, pos, "\xE2\x80") && pos + 2 < text.size()) {
    auto last = static_cast<unsigned char>(text[pos + 2]);
    if (last >= 0x80 && last <= 0x8A) {
      return 3;
    }
  }
  return 0;
}

bool IsNameBlankByte(unsigned char c) {
  return isAsciiBlank(c) || c == 0x85 || c == 0xA0;
}

bool IsNameByte(unsigned char c) {
  if (c == '_' || c == '.') {
    return true;
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // ISO 8859-1 letters and numbers: ª ² ³ µ ¹ º ¼ ½ ¾ and À to ÿ except × and ÷.
  return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA ||
         (c >= 0xBC && c <= 0xBE) || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
         c >= 0xF8;
}

} // namespace envfile
