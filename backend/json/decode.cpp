#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/json.h"
#include "json/utf8.h"

namespace json {
namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr char kUnexpectedEnd[] = "unexpected end of JSON input";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The character as it appears in an error message: 'x' when printable ASCII, else its code.
std::string quoteChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (c == '\'') {
    return "'\\''";
  }
  if (b >= 0x20 && b < 0x7F) {
    return std::string{'\'', c, '\''};
  }
  constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[b >> 4], kHex[b & 0xF], '\''};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// True when a number that from_chars reported out of range is too large (rather than too
// small, which decodes as zero). Works on the decimal exponent of the first significant digit.
bool overflows(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;
  bool seenSignificant = false;
  for (; i < number.size() && isDigit(number[i]); ++i) {
    if (number[i] != '0' || seenSignificant) {
      seenSignificant = true;
      ++magnitude;
    }
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && isDigit(number[i]); ++i) {
      if (seenSignificant) {
        continue;
      }
      if (number[i] != '0') {
        seenSignificant = true;
      } else {
        --magnitude;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') {
      ++i;
    }
    constexpr std::int64_t kCap = std::int64_t{1} << 40;  // far beyond any double's range
    for (; i < number.size(); ++i) {
      exponent = std::min(kCap, exponent * 10 + (number[i] - '0'));
    }
    if (negative) {
      exponent = -exponent;
    }
  }
  return magnitude + exponent > 0;
}

// One pass over the text that checks the grammar and builds the value. Containers are kept
// on an explicit stack, so nesting depth costs heap, not C++ stack. An out-of-range number is
// remembered and reported only once the rest of the text has proved well formed, so that a
// syntax error anywhere takes precedence, as if the whole text were checked first.
class Parser {
public:
  explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Parse(Value& out, std::string& error) {
    Value result;
    if (!parseText(result)) {
      error = std::move(error_);
      return false;
    }
    if (!rangeError_.empty()) {
      error = std::move(rangeError_);
      return false;
    }
    out = std::move(result);
    return true;
  }

private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool failAt(const char* context) {
    if (p_ == end_) {
      return fail(kUnexpectedEnd);
    }
    return fail("invalid character " + quoteChar(*p_) + " " + context);
  }

  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) {
      ++p_;
    }
  }

  bool parseText(Value& root) {
    Value* slot = &root;
    for (;;) {
      // A value goes into *slot.
      skipSpace();
      if (p_ == end_) {
        return fail(kUnexpectedEnd);
      }
      switch (*p_) {
      case '[': {
        if (stack_.size() >= kMaxDepth) {
          return fail("exceeded max depth of 10000 nested arrays and objects");
        }
        ++p_;
        slot->v.emplace<Array>();
        stack_.push_back(slot);
        skipSpace();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          stack_.pop_back();
          break;
        }
        auto& array = std::get<Array>(slot->v);
        slot = &array.emplace_back();
        continue;
      }
      case '{': {
        if (stack_.size() >= kMaxDepth) {
          return fail("exceeded max depth of 10000 nested arrays and objects");
        }
        ++p_;
        slot->v.emplace<Object>();
        stack_.push_back(slot);
        skipSpace();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          stack_.pop_back();
          break;
        }
        if (!parseMember(std::get<Object>(slot->v), slot)) {
          return false;
        }
        continue;
      }
      case '"': {
        ++p_;
        std::string& s = slot->v.emplace<std::string>();
        if (!parseString(s)) {
          return false;
        }
        break;
      }
      case 't':
        if (!parseLiteral("true")) {
          return false;
        }
        slot->v = true;
        break;
      case 'f':
        if (!parseLiteral("false")) {
          return false;
        }
        slot->v = false;
        break;
      case 'n':
        if (!parseLiteral("null")) {
          return false;
        }
        break;  // the slot is null already
      default:
        if (*p_ == '-' || isDigit(*p_)) {
          if (!parseNumber(*slot)) {
            return false;
          }
          break;
        }
        return failAt("looking for beginning of value");
      }

      // A value is complete: close the containers it completes, then find the next slot.
      for (;;) {
        if (stack_.empty()) {
          skipSpace();
          if (p_ != end_) {
            return failAt("after top-level value");
          }
          return true;
        }
        skipSpace();
        Value* container = stack_.back();
        if (auto* array = std::get_if<Array>(&container->v)) {
          if (p_ != end_ && *p_ == ',') {
            ++p_;
            slot = &array->emplace_back();
            break;
          }
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            stack_.pop_back();
            continue;
          }
          return failAt("after array element");
        }
        auto& object = std::get<Object>(container->v);
        if (p_ != end_ && *p_ == ',') {
          ++p_;
          skipSpace();
          if (!parseMember(object, slot)) {
            return false;
          }
          break;
        }
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          stack_.pop_back();
          continue;
        }
        return failAt("after object key:value pair");
      }
    }
  }

  // Reads `"key" :` at p_ and points `slot` at the member's value. A repeated key replaces
  // the earlier member.
  bool parseMember(Object& object, Value*& slot) {
    if (p_ == end_ || *p_ != '"') {
      return failAt("looking for beginning of object key string");
    }
    ++p_;
    std::string key;
    if (!parseString(key)) {
      return false;
    }
    skipSpace();
    if (p_ == end_ || *p_ != ':') {
      return failAt("after object key");
    }
    ++p_;
    // Keys usually arrive sorted (the encoder writes them so), which makes the end a good hint.
    slot = &object.insert_or_assign(object.end(), std::move(key), Value())->second;
    return true;
  }

  bool parseLiteral(std::string_view word) {
    for (char expected : word) {
      if (p_ == end_) {
        return fail(kUnexpectedEnd);
      }
      if (*p_ != expected) {
        return fail("invalid character " + quoteChar(*p_) + " in literal " + std::string(word) +
                    " (expecting " + quoteChar(expected) + ")");
      }
      ++p_;
    }
    return true;
  }

  bool parseNumber(Value& slot) {
    const char* start = p_;
    if (*p_ == '-') {
      ++p_;
    }
    if (p_ == end_) {
      return fail(kUnexpectedEnd);
    }
    if (*p_ == '0') {
      ++p_;
    } else if (isDigit(*p_)) {
      while (p_ != end_ && isDigit(*p_)) {
        ++p_;
      }
    } else {
      return failAt("in numeric literal");
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) {
        return failAt("after decimal point in numeric literal");
      }
      while (p_ != end_ && isDigit(*p_)) {
        ++p_;
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
        ++p_;
      }
      if (p_ == end_ || !isDigit(*p_)) {
        return failAt("in exponent of numeric literal");
      }
      while (p_ != end_ && isDigit(*p_)) {
        ++p_;
      }
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) {
      const std::string_view number(start, static_cast<std::size_t>(p_ - start));
      if (overflows(number)) {
        if (rangeError_.empty()) {
          rangeError_ = "number " + std::string(number) + " out of range";
        }
        value = 0;
      } else {
        value = *start == '-' ? -0.0 : 0.0;
      }
    }
    slot.v = value;
    return true;
  }

  // Decodes a string whose opening quote has been consumed, up to and including its closing
  // quote.
  bool parseString(std::string& out) {
    for (;;) {
      // Copy the longest run of bytes that need no attention in one go.
      const char* run = p_;
      while (p_ != end_) {
        const auto b = static_cast<unsigned char>(*p_);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) {
          break;
        }
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) {
        return fail(kUnexpectedEnd);
      }
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b == '\\') {
        ++p_;
        if (!parseEscape(out)) {
          return false;
        }
        continue;
      }
      if (b < 0x20) {
        return failAt("in string literal");
      }
      const auto* u = reinterpret_cast<const unsigned char*>(p_);
      const std::size_t length =
          Utf8SequenceLength(u, reinterpret_cast<const unsigned char*>(end_));
      if (length == 0) {
        out += kReplacementChar;
        ++p_;
      } else {
        out.append(p_, length);
        p_ += length;
      }
    }
  }

  // Reads the four hex digits after "\u".
  bool parseHex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) {
        return fail(kUnexpectedEnd);
      }
      const int digit = hexValue(*p_);
      if (digit < 0) {
        return failAt("in \\u hexadecimal character escape");
      }
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
      ++p_;
    }
    return true;
  }

  bool parseEscape(std::string& out) {
    if (p_ == end_) {
      return fail(kUnexpectedEnd);
    }
    char c = *p_++;
    switch (c) {
    case '"':
    case '\\':
    case '/':
      out += c;
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      --p_;
      return failAt("in string escape code");
    }
    std::uint32_t unit = 0;
    if (!parseHex4(unit)) {
      return false;
    }
    // A high surrogate joins a directly following "\u" low surrogate; any other surrogate
    // stands alone and becomes U+FFFD.
    while (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
      p_ += 2;
      std::uint32_t next = 0;
      if (!parseHex4(next)) {
        return false;
      }
      if (next >= 0xDC00 && next <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        return true;
      }
      out += kReplacementChar;
      unit = next;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += kReplacementChar;
    } else {
      appendUtf8(out, unit);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::vector<Value*> stack_;  // the open arrays and objects, innermost last
  std::string error_;
  std::string rangeError_;
};

} // namespace

bool Decode(std::string_view text, Value& out, std::string& error) {
  return Parser(text).Parse(out, error);
}

} // namespace json
