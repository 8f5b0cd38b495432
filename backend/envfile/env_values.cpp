/*
 * Turns the raw text of a value into the final value in passes. UnescapeDoubleQuoted runs the
 * line-escape pass and then the backslash-dropping pass, and it keeps "\$" pairs intact so that
 * ExpandReferences, which the caller runs afterwards, can still see them and emit a literal "$".
 * ExpandReferences scans left to right, copying plain characters and replacing each reference with
 * its value from the map of earlier assignments, while checking the size against kMaxExpandedValue
 * as it goes.
 */
#include "envfile/env_values.h"

namespace envfile {

namespace {

// Only upper-case letters, digits and underscore count, so "$name" yields an empty name and stays
// as written.
bool isReferenceNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "\n" and "\r" become control characters; every other pair is copied as it stands.
std::string replaceLineEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A trailing backslash, or a backslash before a line feed, is copied alone, and the line feed
    // is handled by the next iteration.
    if (text[i] != '\\' || i + 1 == text.size() || text[i + 1] == '\n') {
      out += text[i];
      continue;
    }
    char next = text[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else {
      out += '\\';
      out += next;
    }
  }
  return out;
}

// A backslash pair becomes its second character, except before "$", which the reference
// expansion still has to see.
std::string dropEscapingBackslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Example: a\"b becomes a"b, while \$x is kept whole for the expansion pass.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '$') {
      ++i;
    }
    out += text[i];
  }
  return out;
}

} // namespace

std::string UnescapeDoubleQuoted(std::string_view inner) {
  return dropEscapingBackslashes(replaceLineEscapes(inner));
}

bool ExpandReferences(std::string_view value, const EarlierValues& earlier, std::string& out) {
  out.clear();
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t start = i;
    bool escaped = value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '$';
    if (!escaped && value[i] != '$') {
      out += value[i++];
      continue;
    }
    // An escaped reference still consumes the name that follows, so "\$NAME" is copied as "$NAME"
    // and not expanded.
    i += escaped ? 2 : 1;
    std::size_t nameStart = i;
    std::size_t nameEnd = i;
    // Each brace is optional on its own, so "${A" and "$A}" also refer to A.
    if (i == value.size() || value[i] != '(') {
      if (i < value.size() && value[i] == '{') {
        ++i;
      }
      nameStart = i;
      while (i < value.size() && isReferenceNameChar(value[i])) {
        ++i;
      }
      nameEnd = i;
      if (i < value.size() && value[i] == '}') {
        ++i;
      }
    }
    std::string_view reference = value.substr(start, i - start);
    if (escaped) {
      out += reference.substr(1);
    } else if (nameEnd > nameStart) {
      auto found = earlier.find(value.substr(nameStart, nameEnd - nameStart));
      if (found != earlier.end()) {
        // Checks the room left before appending, so an oversized value is refused without being
        // copied.
        if (found->second.size() > kMaxExpandedValue - out.size()) {
          return false;
        }
        out += found->second;
      }
    } else {
      out += reference;
    }
  }
  // Literal text is appended without a check, so the total is tested once more at the end.
  return out.size() <= kMaxExpandedValue;
}

} // namespace envfile
