/*
 * Parses environment-file text into an ordered list of name and value assignments. ParseEnv first
 * drops the CR of each CR LF pair, then a Parser walks the text with one forward cursor, skipping
 * white space and "#" comment lines. Each statement is an optional "export", a name ending at "="
 * or ":", and a value. A value is single-quoted (literal), double-quoted (unescaped, then
 * expanded) or bare (inline comment cut, blanks trimmed, then expanded). Expansion looks up
 * assignments made so far, and a repeated name keeps its first position.
 */
#include "envfile/env_parser.h"

#include "envfile/env_chars.h"
#include "envfile/env_values.h"

#include <cstdio>

namespace envfile {

namespace {

constexpr std::string_view kExport = "export";

// Drops each CR that directly precedes an LF, while a lone CR stays: "a\r\r\nb" becomes "a\r\nb".
std::string foldCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    out += text[i];
  }
  return out;
}

// Length of a well-formed UTF-8 sequence at `pos`. The result is 0 for an ASCII or continuation
// lead byte, for 0xC0, 0xC1 or anything above 0xF4, for a sequence cut off by the end, or when a
// following byte is not of the form 10xxxxxx.
std::size_t utf8SequenceLength(std::string_view text, std::size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead >= 0xF0 && lead <= 0xF4   ? 4
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xC2 && lead <= 0xDF ? 2
                                                      : 0;
  if (length == 0 || text.size() - pos < length) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[pos + k]) & 0xC0) != 0x80) {
      return 0;
    }
  }
  return length;
}

// Takes the lead byte's payload bits, then six bits per continuation byte: E2 80 A8 gives 2 << 12
// | 0x28 = U+2028.
char32_t decodeUtf8(std::string_view sequence) {
  auto lead = static_cast<unsigned char>(sequence[0]);
  char32_t code = sequence.size() == 2   ? lead & 0x1F
                  : sequence.size() == 3 ? lead & 0x0F
                                         : lead & 0x07;
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    code = (code << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
  }
  return code;
}

// Characters above ASCII that a message shows escaped: C1 controls, spaces and format
// characters.
bool isUnprintable(char32_t code) {
  // Codes up to U+00A0 arriving here are C1 controls or U+00A0, since ASCII bytes are handled
  // before decoding.
  return code <= 0xA0 || code == 0xAD || code == 0x1680 || (code >= 0x2000 && code <= 0x200F) ||
         (code >= 0x2028 && code <= 0x202F) || (code >= 0x205F && code <= 0x206F) ||
         code == 0x3000 || code == 0xFEFF || (code >= 0xD800 && code <= 0xDFFF);
}

void appendHex(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

// The text in double quotes with special characters escaped, as error descriptions show it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          appendHex(out, "\\x%02x", c);
        } else {
          out += static_cast<char>(c);
        }
      }
      ++i;
      continue;
    }
    // A byte that starts no well-formed sequence is shown as \xNN and the scan moves one byte on,
    // so a stray 0x80 appears as \x80.
    std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      appendHex(out, "\\x%02x", c);
      ++i;
      continue;
    }
    std::string_view sequence = text.substr(i, length);
    char32_t code = decodeUtf8(sequence);
    if (isUnprintable(code)) {
      appendHex(out, code > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(code));
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
  return out;
}

// The byte read as an ISO 8859-1 character, in UTF-8.
std::string latin1Character(unsigned char c) {
  if (c < 0x80) {
    return std::string(1, static_cast<char>(c));
  }
  // Two-byte UTF-8 for bytes 0x80 to 0xFF: 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
  return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

// The name with trailing Unicode white space removed.
std::string_view trimTrailingWhiteSpace(std::string_view name) {
  // `end` marks one past the last byte that starts no white space. White space advances `i`
  // without moving `end`, so only trailing white space is dropped: "A\xC2\xA0" keeps "A".
  std::size_t end = 0;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t space = WhiteSpaceLength(name, i);
    if (space > 0) {
      i += space;
    } else {
      end = ++i;
    }
  }
  return name.substr(0, end);
}

std::string_view trimBlanks(std::string_view value) {
  while (std::size_t blank = BlankLength(value, 0)) {
    value.remove_prefix(blank);
  }
  while (EndsInBlank(value)) {
    // A trailing U+0085 or U+00A0 is two bytes; a last byte of 0x80 or above tells that case
    // apart.
    value.remove_suffix(static_cast<unsigned char>(value.back()) < 0x80 ? 1 : 2);
  }
  return value;
}

// Cuts the value before the last "#" that directly follows a blank, unless that "#" is
// the value's first character.
std::string_view cutInlineComment(std::string_view value) {
  // Scans from the end and stops before index 0, so "a #b #c" is cut before the second "#" to "a
  // #b ", which trimming then leaves as "a #b".
  for (std::size_t i = value.size(); i-- > 1;) {
    if (value[i] == '#' && EndsInBlank(value.substr(0, i))) {
      return value.substr(0, i);
    }
  }
  return value;
}

// Parses one text held by value. pos_ only moves forward, while values_ and order_ collect the
// assignments that Run emits.
class Parser {
public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  bool Run(Assignments& out, std::string& error) {
    while (true) {
      skipWhiteSpace();
      if (pos_ == text_.size()) {
        break;
      }
      if (text_[pos_] == '#') {
        // A comment runs to the line feed, and a comment with no line feed after it ends parsing.
        std::size_t lineFeed = text_.find('\n', pos_);
        if (lineFeed == std::string::npos) {
          break;
        }
        pos_ = lineFeed + 1;
        continue;
      }
      if (!parseStatement(error)) {
        return false;
      }
    }
    // `out` is filled only after every statement parsed, so on error it keeps what the caller
    // passed in.
    out.clear();
    out.reserve(order_.size());
    for (auto& name : order_) {
      // Every name in order_ was also put into values_ by assign, so find never misses here.
      out.emplace_back(name, values_.find(name)->second);
    }
    return true;
  }

private:
  void skipWhiteSpace() {
    while (std::size_t space = WhiteSpaceLength(text_, pos_)) {
      pos_ += space;
    }
  }

  void skipBlanks() {
    while (std::size_t blank = BlankLength(text_, pos_)) {
      pos_ += blank;
    }
  }

  bool parseStatement(std::string& error) {
    // "export" counts only when a blank follows it, so "exporter=1" and "export=1" both name a
    // variable beginning with "export".
    if (text_.compare(pos_, kExport.size(), kExport) == 0 &&
        BlankLength(text_, pos_ + kExport.size()) > 0) {
      pos_ += kExport.size();
      skipBlanks();
      if (pos_ == text_.size()) {
        error = "zero length string";
        return false;
      }
    }
    std::string_view text = text_;
    std::size_t nameStart = pos_;
    std::size_t i = nameStart;
    // Blanks inside a name are kept and only trailing white space is trimmed, so "A B=1" assigns
    // to "A B". A line feed before any separator is an unexpected character.
    for (; i < text.size() && text[i] != '=' && text[i] != ':'; ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (!IsNameBlankByte(c) && !IsNameByte(c)) {
        error = "unexpected character " + quoted(latin1Character(c)) + " in variable name near " +
                quoted(text.substr(nameStart));
        return false;
      }
    }
    std::string name;
    if (i < text.size()) {
      name = trimTrailingWhiteSpace(text.substr(nameStart, i - nameStart));
      // Steps over the separator; "=" and ":" act alike.
      pos_ = i + 1;
    }
    // Without a separator the name stays empty and the whole statement is read as a value.
    std::string value;
    if (!parseValue(value, error)) {
      return false;
    }
    assign(std::move(name), std::move(value));
    return true;
  }

  bool valueTooLong(std::string& error) const {
    error = "value longer than " + std::to_string(kMaxExpandedValue) + " bytes";
    return false;
  }

  bool parseValue(std::string& value, std::string& error) {
    skipBlanks();
    if (pos_ == text_.size()) {
      return true;
    }
    std::string_view text = text_;
    char quote = text[pos_];
    if (quote == '"' || quote == '\'') {
      // The search for the closing quote crosses line feeds, so a quoted value may span lines.
      std::size_t close = findClosingQuote(pos_ + 1, quote);
      if (close == std::string::npos) {
        // The message shows the opening quote and the rest of its line; with no later line feed,
        // substr clamps the count and takes the rest of the text.
        std::size_t lineEnd = text.find('\n', pos_);
        error = "unterminated quoted value " + std::string(text.substr(pos_, lineEnd - pos_));
        return false;
      }
      std::string_view inner = text.substr(pos_ + 1, close - pos_ - 1);
      // Whatever follows the closing quote is left for the main loop, so "A='x' B=2" also assigns
      // B.
      pos_ = close + 1;
      if (quote == '\'') {
        // Single quotes keep the inner text as is, backslashes included.
        value = inner;
      } else {
        if (!ExpandReferences(UnescapeDoubleQuoted(inner), values_, value)) {
          return valueTooLong(error);
        }
      }
      return true;
    }
    // A bare value stops at the first LF or at a lone CR, since CR LF pairs were already folded.
    std::size_t lineEnd = text.find_first_of("\n\r", pos_);
    if (lineEnd == std::string::npos) {
      lineEnd = text.size();
    }
    std::string_view raw = text.substr(pos_, lineEnd - pos_);
    pos_ = lineEnd;
    // The comment is cut before expansion, so a "#" that an expanded reference brings in stays in
    // the value.
    if (!ExpandReferences(trimBlanks(cutInlineComment(raw)), values_, value)) {
      return valueTooLong(error);
    }
    return true;
  }

  // The next `quote` from `from` on that does not directly follow a backslash.
  std::size_t findClosingQuote(std::size_t from, char quote) const {
    for (std::size_t i = from; i < text_.size(); ++i) {
      // `from` is at least 1 here, because it is one past the opening quote, so text_[i - 1] is in
      // range.
      if (text_[i] == quote && text_[i - 1] != '\\') {
        return i;
      }
    }
    return std::string::npos;
  }

  // A repeated name overwrites its value in place: the output lists it at its first position with
  // its last value.
  void assign(std::string name, std::string value) {
    auto found = values_.find(name);
    if (found != values_.end()) {
      found->second = std::move(value);
      return;
    }
    order_.push_back(name);
    values_.emplace(std::move(name), std::move(value));
  }

  std::string text_;
  std::size_t pos_ = 0;
  // Name to latest value; parseValue also passes it to ExpandReferences when expanding later
  // values.
  EarlierValues values_;
  // Each name once, in order of first assignment.
  std::vector<std::string> order_;
};

} // namespace

bool ParseEnv(std::string_view text, Assignments& out, std::string& error) {
  return Parser(foldCrLf(text)).Run(out, error);
}

} // namespace envfile
