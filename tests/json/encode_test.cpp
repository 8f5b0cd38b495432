/*
 * Checks the JSON encoder's output, mostly by decoding text with json::Decode and encoding the
 * result again, so the number cases also exercise the decoder. The cases cover shortest round-trip
 * number formatting, non-finite numbers, string and key escaping with replacement of invalid
 * UTF-8, key order, compact output, the size estimate, and appending output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.h"

namespace {

std::string reencode(std::string_view text) {
  json::Value value;
  std::string error;
  // EXPECT_TRUE records a failure but does not stop, so a failed decode still encodes whatever
  // `value` holds.
  EXPECT_TRUE(json::Decode(text, value, error)) << text << ": " << error;
  return json::Encode(value);
}

TEST(Encode, NumbersUseShortestRoundTripDigits) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // Plain notation runs from 1e-6 up to just below 1e21; outside that range the exponent form is
  // used, with an explicit "+" on positive exponents. Digits are the fewest that round-trip:
  // 12345678901234567890 becomes 17 significant digits padded with zeros, and a negative zero
  // keeps its sign.
  const Case cases[] = {
      {"1.0", "1"},
      {"2.50", "2.5"},
      {"1e3", "1000"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1e21", "1e+21"},
      {"999999999999999900000", "999999999999999900000"},
      {"1.5e-7", "1.5e-7"},
      {"-1.5e-7", "-1.5e-7"},
      {"12345678901234567890", "12345678901234567000"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0", "0"},
      {"0.1", "0.1"},
      {"-123.456", "-123.456"},
      {"100", "100"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"1.2345e-10", "1.2345e-10"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"0.00001234", "0.00001234"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reencode(c.text), c.encoded) << c.text;
  }
}

TEST(Encode, NonFiniteNumbersBecomeNull) {
  EXPECT_EQ(json::Encode(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json::Encode(std::nan("")), "null");
}

TEST(Encode, StringEscaping) {
  struct Case {
    std::string raw;
    std::string encoded;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\x7F", "\"\x7F\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours unchanged
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Encode(c.raw), c.encoded) << c.raw;
  }
  // Keys follow the same table.
  json::Object object{{"<\n\xFF", json::Value(true)}};
  EXPECT_EQ(json::Encode(object), R"({"\u003c\n\ufffd":true})");
}

TEST(Encode, KeysInByteOrder) {
  json::Object object;
  // Keys compare as unsigned bytes: "" sorts first, "A" before "a", "ab" (0x62) before "a\x7F",
  // and "~" (0x7E) before the UTF-8 lead byte 0xC3.
  for (const char* key : {"b", "ab", "a", "B", "A", "\xC3\xA9", "~", "a\x7F", ""}) {
    object.emplace(key, json::Value(nullptr));
  }
  EXPECT_EQ(json::Encode(object),
            "{\"\":null,\"A\":null,\"B\":null,\"a\":null,\"ab\":null,\"a\x7F\":null,\"b\":null,"
            "\"~\":null,\"\xC3\xA9\":null}");
}

TEST(Encode, CompactAndOrderedRoundTrip) {
  EXPECT_EQ(reencode(R"(
    [ { "z" : [ 1 , { "y" : null , "x" : false } , [ ] ] ,
        "a" : { } ,
        "m" : "\u00e9\/" } , null , true ]
  )"),
            "[{\"a\":{},\"m\":\"\xC3\xA9/\",\"z\":[1,{\"x\":false,\"y\":null},[]]},null,true]");
}

TEST(Encode, SizeEstimateIsExactWithoutEscapesOrNumbers) {
  // Each text is already compact with sorted keys and has no numbers or escapable characters, so
  // its length is the exact encoded size.
  for (const char* text : {"[]", "{}", "null", R"("")", R"([true,false,null,"x",[],{}])",
                           R"({"alt":"Ticon","href":"h","img":{"a":[null,{}]},"key":"k"})"}) {
    json::Value value;
    std::string error;
    ASSERT_TRUE(json::Decode(text, value, error)) << text;
    EXPECT_EQ(json::EstimateEncodedSize(value), std::string_view(text).size()) << text;
  }
}

TEST(Encode, EncodeToAppends) {
  std::string out = "prefix:";
  // EncodeTo appends after the existing "prefix:" rather than replacing it, and 1.0 is written as
  // "1".
  json::EncodeTo(json::Array{json::Value(1.0), json::Value("x")}, out);
  EXPECT_EQ(out, R"(prefix:[1,"x"])");
}

} // namespace
