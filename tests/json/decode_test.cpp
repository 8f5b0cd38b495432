/*
 * Tests json::Decode on well-formed text, string escapes, invalid UTF-8, number rounding, exact
 * error messages and the nesting limit. decodeOk and decodeString wrap Decode so that each failure
 * reports its input and error while still returning a value to compare. A Value keeps its content
 * in the variant v, read here with std::get and holds_alternative.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/json.h"

namespace {

// After recording a non-fatal failure, this returns whatever Decode left in value, so the caller's
// own checks still run.
json::Value decodeOk(std::string_view text) {
  json::Value value;
  std::string error;
  EXPECT_TRUE(json::Decode(text, value, error)) << text << ": " << error;
  return value;
}

// A non-string result gives an empty string, so a wrong kind fails the comparison instead of
// std::get throwing bad_variant_access.
std::string decodeString(std::string_view text) {
  json::Value value = decodeOk(text);
  EXPECT_TRUE(value.IsString()) << text;
  return value.IsString() ? std::get<std::string>(value.v) : std::string();
}

// nested(3, '[', ']') gives "[[[]]]": depth openers, then depth closers.
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(Decode, BuildsValuesOfEveryKind) {
  // Spaces, tabs, CR and LF surround and separate the values and must be skipped. Every number,
  // whole or not, comes back as a double.
  json::Value value = decodeOk(" \t\r\n{\"a\": [1, -2.5, true, false, null, \"s\", {}, []], \"b\": {\"c\": null}} \n");
  ASSERT_TRUE(value.IsObject());
  const auto& object = std::get<json::Object>(value.v);
  ASSERT_EQ(object.size(), 2u);
  const auto& array = std::get<json::Array>(object.at("a").v);
  ASSERT_EQ(array.size(), 8u);
  EXPECT_EQ(std::get<double>(array[0].v), 1.0);
  EXPECT_EQ(std::get<double>(array[1].v), -2.5);
  EXPECT_EQ(std::get<bool>(array[2].v), true);
  EXPECT_EQ(std::get<bool>(array[3].v), false);
  EXPECT_TRUE(array[4].IsNull());
  EXPECT_EQ(std::get<std::string>(array[5].v), "s");
  EXPECT_TRUE(array[6].IsObject());
  EXPECT_TRUE(array[7].IsArray());
  EXPECT_TRUE(std::get<json::Object>(object.at("b").v).at("c").IsNull());
}

TEST(Decode, LaterDuplicateKeyWins) {
  // The later key overwrites both a scalar and a nested value, and the object keeps one entry per
  // key.
  json::Value value = decodeOk(R"({"k": 1, "x": {"y": 2}, "k": "last", "x": [3]})");
  const auto& object = std::get<json::Object>(value.v);
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(std::get<std::string>(object.at("k").v), "last");
  EXPECT_TRUE(object.at("x").IsArray());
}

TEST(Decode, StringEscapes) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},   // surrogate pair
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},             // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},               // lone low surrogate
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // high, then a pair
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},     // high followed by a non-surrogate
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeString(c.text), c.expected) << c.text;
  }
}

TEST(Decode, InvalidUtf8BytesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string expected;
  };
  // In these cases each bad byte becomes one replacement sequence: the truncated sequence gives
  // two, the encoded surrogate three, and the one above U+10FFFF four. Valid multibyte text passes
  // unchanged.
  const Case cases[] = {
      {"\"a\xFFz\"", "a" + fffd + "z"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // valid
      {"\"\xE2\x82\"", fffd + fffd},                    // truncated before the quote
      {"\"\xC0\xAF\"", fffd + fffd},                    // overlong
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},         // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\"\x80\"", fffd},                               // stray continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeString(c.text), c.expected) << c.text;
  }
  // Keys are decoded the same way.
  json::Value value = decodeOk("{\"k\xFF\":1}");
  // The bad byte in the key is replaced the same way, so the key is found with fffd appended.
  EXPECT_TRUE(std::get<json::Object>(value.v).contains("k" + fffd));
}

TEST(Decode, NumbersAreCorrectlyRounded) {
  struct Case {
    const char* text;
    double expected;
  };
  // 9007199254740993 is 2^53+1, halfway between two doubles, and must round to the even one, 2^53.
  // signbit is compared too, since -0.0 == 0.0 would hide a lost sign.
  const Case cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"1E2", 100.0},
      {"1e+2", 100.0},
      {"2.50", 2.5},
      {"0.1", 0.1},
      {"12345678901234567890", 12345678901234567890.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},  // underflow decodes as zero
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
  };
  for (const auto& c : cases) {
    json::Value value = decodeOk(c.text);
    ASSERT_TRUE(std::holds_alternative<double>(value.v)) << c.text;
    const double d = std::get<double>(value.v);
    EXPECT_EQ(d, c.expected) << c.text;
    EXPECT_EQ(std::signbit(d), std::signbit(c.expected)) << c.text;
  }
  // A negative number that underflows decodes to negative zero rather than failing.
  EXPECT_TRUE(std::signbit(std::get<double>(decodeOk("-1e-400").v)));
}

TEST(Decode, Failures) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Messages are compared word for word. A byte outside printable ASCII appears as \x with two
  // lowercase hex digits, and a leading zero ends a number, so "01" fails after the top-level
  // value. Only the four JSON white space bytes are skipped before the value. An out-of-range
  // number is quoted as written.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF[]", "invalid character '\\xef' looking for beginning of value"},
      {"\f[]", "invalid character '\\x0c' looking for beginning of value"},
      {"\xC2\xA0[]", "invalid character '\\xc2' looking for beginning of value"},
      {"[] []", "invalid character '[' after top-level value"},
      {"null x", "invalid character 'x' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
      {"\"a\x1f\"", "invalid character '\\x1f' in string literal"},
      {"\"abc", "unexpected end of JSON input"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"("\ud83d\u12")", "invalid character '\"' in \\u hexadecimal character escape"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"1e+]", "invalid character ']' in exponent of numeric literal"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"1E400", "number 1E400 out of range"},
      {"[-1e400]", "number -1e400 out of range"},
      {"1.7976931348623159e308", "number 1.7976931348623159e308 out of range"},
      // The grammar of the whole text is checked before a number's range.
      {"[1E400, x]", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    // value is preset to a string so the test proves a failed Decode leaves its output untouched.
    json::Value value = "untouched";
    std::string error;
    EXPECT_FALSE(json::Decode(c.text, value, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(std::get<std::string>(value.v), "untouched") << c.text;
  }
}

TEST(Decode, NestingIsLimitedTo10000Levels) {
  // For both arrays and objects, exactly 10000 levels decode, and one more level fails with the
  // depth error.
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    std::string allowed;
    if (open == '[') {
      allowed = nested(10000, '[', ']');
    } else {
      // {"a":{"a":...{}...}}
      for (int i = 0; i < 9999; ++i) {
        allowed += "{\"a\":";
      }
      allowed += "{}" + std::string(9999, '}');
    }
    json::Value value;
    std::string error;
    EXPECT_TRUE(json::Decode(allowed, value, error)) << error;
    // The round trip equals the input only if Encode adds no white space.
    EXPECT_EQ(json::Encode(value), allowed);

    // One more opener before allowed and one closer after it give 10001 levels.
    const std::string tooDeep = (open == '[' ? "[" : "{\"a\":") + allowed + close;
    EXPECT_FALSE(json::Decode(tooDeep, value, error));
    EXPECT_EQ(error, "exceeded max depth of 10000 nested arrays and objects");
  }
}

} // namespace
