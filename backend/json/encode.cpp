/*
 * Writes a json::Value as compact JSON text. EncodeTo walks the value tree with an explicit stack
 * of open containers, writing each scalar when it is reached and closing each container after its
 * last element; appendString and appendNumber format the leaves. EstimateEncodedSize walks the
 * same tree to guess the output length, and Encode reserves that much before it calls EncodeTo.
 */
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/utf8.h"

namespace json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// For each byte: 0 when written as is, 1 when it needs a look (escape or UTF-8 check).
constexpr std::array<unsigned char, 256> kNeedsAttention = [] {
  std::array<unsigned char, 256> table{};
  for (int b = 0; b < 256; ++b) {
    // Flags control bytes, every non-ASCII byte, the quote, the backslash and < > &; all other
    // bytes are copied unchanged.
    table[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  }
  return table;
}();

void appendString(std::string_view s, std::string& out) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    const auto* run = p;
    // Finds the longest run of plain bytes so that it can be copied with one append instead of
    // byte by byte.
    while (p != end && !kNeedsAttention[*p]) {
      ++p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) {
      break;
    }
    const unsigned char b = *p;
    if (b >= 0x80) {
      const std::size_t length = Utf8SequenceLength(p, end);
      if (length == 0) {
        out += "\\ufffd";
        ++p;
      } else if (length == 3 && b == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // U+2028 and U+2029 end lines in JavaScript source.
        out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
      } else {
        // Other well-formed multi-byte sequences are copied raw, not escaped.
        out.append(reinterpret_cast<const char*>(p), length);
        p += length;
      }
      continue;
    }
    // Steps past the ASCII byte before the switch, so each case only appends.
    ++p;
    switch (b) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:  // other control characters and < > &
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
      out.append(escape, sizeof escape);
      break;
    }
  }
  out += '"';
}

// The shortest digits that read back as `d`, in plain notation for 0 and 1e-6 <= |d| < 1e21,
// else as d.ddde+XX.
void appendNumber(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no spelling for these; the decoder never produces them
    return;
  }
  if (d == 0) {
    // Negative zero keeps its sign and is written as -0.
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // Scientific form gives the shortest round-trip digits as "-d.ddde+XX".
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t ePos = sci.find('e');
  const bool negative = sci[0] == '-';
  // A double's shortest round-trip form has at most 17 significant digits, so 20 is enough.
  char digits[20];
  std::size_t digitCount = 0;
  // Collects the significant digits without sign or point: "-1.25e+02" gives 125 with exponent 2.
  for (std::size_t i = negative ? 1 : 0; i < ePos; ++i) {
    if (sci[i] != '.') {
      digits[digitCount++] = sci[i];
    }
  }
  int exponent = 0;
  const bool negativeExponent = sci[ePos + 1] == '-';
  // Reads the exponent digits after its sign; to_chars writes at least two, so "e-07" reads as 7.
  for (std::size_t i = ePos + 2; i < sci.size(); ++i) {
    exponent = exponent * 10 + (sci[i] - '0');
  }
  if (negativeExponent) {
    exponent = -exponent;
  }

  if (negative) {
    out += '-';
  }
  const double magnitude = std::fabs(d);
  // Outside the plain range the exponent is written again without leading zeros, so 1e-7 comes out
  // as "1e-7", not to_chars's "1e-07".
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits[0];
    if (digitCount > 1) {
      out += '.';
      out.append(digits + 1, digitCount - 1);
    }
    out += 'e';
    out += negativeExponent ? '-' : '+';
    out += std::to_string(negativeExponent ? -exponent : exponent);
    return;
  }
  // Below 1 the digits follow "0." and -exponent-1 zeros: 0.00012 is 1.2e-04, written as "0." plus
  // three zeros plus "12".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, digitCount);
    return;
  }
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  // With few digits the whole number is padded: 1500 is 1.5e+03, so "15" plus two zeros. With
  // more, the point goes after exponent+1 digits: 1.2345e+02 gives "123.45".
  if (digitCount <= integerDigits) {
    out.append(digits, digitCount);
    out.append(integerDigits - digitCount, '0');
  } else {
    out.append(digits, integerDigits);
    out += '.';
    out.append(digits + integerDigits, digitCount - integerDigits);
  }
}

// An array or object being written, with the position of its next element.
struct OpenContainer {
  // Exactly one of array and object is set when pushed; index is used only for arrays and member
  // only for objects.
  const Array* array = nullptr;
  const Object* object = nullptr;
  std::size_t index = 0;
  Object::const_iterator member;
};

} // namespace

void EncodeTo(const Value& value, std::string& out) {
  // Containers are walked with an explicit stack, so deep nesting costs heap, not C++ stack.
  std::vector<OpenContainer> stack;
  const Value* next = &value;
  for (;;) {
    // Indices follow the order of Value's alternatives: null, bool, double, string, Array, Object.
    switch (next->v.index()) {
    case 0:
      out += "null";
      break;
    case 1:
      out += std::get<bool>(next->v) ? "true" : "false";
      break;
    case 2:
      appendNumber(std::get<double>(next->v), out);
      break;
    case 3:
      appendString(std::get<std::string>(next->v), out);
      break;
    case 4:
      out += '[';
      // Only the opening bracket is written here; the elements and the closing bracket come from
      // the loop below.
      stack.push_back({.array = &std::get<Array>(next->v), .member = {}});
      break;
    case 5: {
      out += '{';
      const auto& object = std::get<Object>(next->v);
      stack.push_back({.object = &object, .member = object.begin()});
      break;
    }
    }

    // Find the next value to write, closing the containers that are done.
    next = nullptr;
    // Each pass either takes the next element of the innermost open container or closes that
    // container and pops it, so an empty container closes right after it opens.
    while (next == nullptr && !stack.empty()) {
      OpenContainer& top = stack.back();
      if (top.array != nullptr) {
        if (top.index == top.array->size()) {
          out += ']';
          stack.pop_back();
          continue;
        }
        // A comma goes before every element except the first.
        if (top.index > 0) {
          out += ',';
        }
        next = &(*top.array)[top.index++];
      } else {
        if (top.member == top.object->end()) {
          out += '}';
          stack.pop_back();
          continue;
        }
        if (top.member != top.object->begin()) {
          out += ',';
        }
        // Keys are escaped like any string and come out in the map's ascending byte order.
        appendString(top.member->first, out);
        out += ':';
        next = &top.member->second;
        ++top.member;
      }
    }
    // An empty stack means the root value has been written in full.
    if (next == nullptr) {
      return;
    }
  }
}

std::size_t EstimateEncodedSize(const Value& value) {
  constexpr std::size_t kNumberEstimate = 8;
  std::size_t size = 0;
  std::vector<const Value*> pending{&value};
  while (!pending.empty()) {
    const Value* next = pending.back();
    pending.pop_back();
    switch (next->v.index()) {
    case 0:
      size += 4;
      break;
    case 1:
      size += std::get<bool>(next->v) ? 4 : 5;
      break;
    case 2:
      size += kNumberEstimate;
      break;
    case 3:
      size += std::get<std::string>(next->v).size() + 2;
      break;
    case 4: {
      const auto& array = std::get<Array>(next->v);
      // n elements take two brackets and n-1 commas, so n+1; an empty array takes 2.
      size += array.empty() ? 2 : array.size() + 1;  // brackets and commas
      for (const Value& element : array) {
        pending.push_back(&element);
      }
      break;
    }
    case 5: {
      const auto& object = std::get<Object>(next->v);
      size += object.empty() ? 2 : object.size() + 1;  // braces and commas
      for (const auto& [key, member] : object) {
        // Each key adds two quotes and a colon: {"ab":1} estimates 2+5+8 = 15 bytes against an
        // actual 8.
        size += key.size() + 3;  // quotes and colon
        pending.push_back(&member);
      }
      break;
    }
    }
  }
  return size;
}

std::string Encode(const Value& value) {
  std::string out;
  // Reserving once saves repeated growth; an estimate that is too small only means the string
  // grows during EncodeTo.
  out.reserve(EstimateEncodedSize(value));
  EncodeTo(value, out);
  return out;
}

} // namespace json
