/*
 * Table-driven tests of formdata::ParseMediaType, which splits a header value into a lowercased
 * type and a map of parameters, and returns false on malformed text. Each case starts from an
 * empty type and map, so no result mixes with an earlier case's, and every assertion streams the
 * input so a failure names its case. One table checks plain and quoted parameters, one checks
 * extended parameters with a charset prefix and numbered continuations, and one lists text that
 * must be refused.
 */
#include <gtest/gtest.h>

#include "formdata/media_type.h"

namespace {

using formdata::MediaParams;

TEST(ParseMediaType, ParsesTypeAndParameters) {
  // Each case holds the full parameter map expected, so comparing whole maps also catches extra
  // parameters.
  struct Case {
    const char* text;
    const char* type;
    MediaParams params;
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data", {{"boundary", "abc"}}},
      {"Multipart/Form-Data;BOUNDARY=\"a b;c\"", "multipart/form-data", {{"boundary", "a b;c"}}},
      {" text/plain ; charset = utf-8 ;", "text/plain", {{"charset", "utf-8"}}},
      {"form-data; name=\"img\"; filename=\"logo.png\"", "form-data",
       {{"name", "img"}, {"filename", "logo.png"}}},
      {"form-data; name=\"q\\\"x\\\\\"", "form-data", {{"name", "q\"x\\"}}},
      // A backslash before an ordinary character is kept: unescaped Windows paths.
      {"form-data; filename=\"C:\\dir\\a.png\"", "form-data", {{"filename", "C:\\dir\\a.png"}}},
      {"multipart/form-data; boundary=\"\"", "multipart/form-data", {{"boundary", ""}}},
  };
  for (const Case& c : cases) {
    std::string type;
    MediaParams params;
    // ASSERT stops the whole test at the first input that fails to parse, before type and params
    // are compared.
    ASSERT_TRUE(formdata::ParseMediaType(c.text, type, params)) << c.text;
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_EQ(params, c.params) << c.text;
  }
}

TEST(ParseMediaType, DecodesRfc2231Parameters) {
  struct Case {
    const char* text;
    // A null filename means the parameter must be absent from the map, which an empty string could
    // not express.
    const char* filename; // nullptr: no filename parameter
  };
  // Numbered pieces are joined in order ("lo" + "go." + "png" gives "logo.png"), and only starred
  // pieces are percent-decoded. A gap after piece 0 keeps just "a". An accepted extended value
  // replaces the plain filename, and a refused one leaves the plain filename in place.
  const Case cases[] = {
      {"form-data; filename*=utf-8''%C3%A9.png", "\xC3\xA9.png"},
      {"form-data; filename*=UTF-8'en'a%20b", "a b"},
      {"form-data; filename*=us-ascii''plain", "plain"},
      {"form-data; filename=\"fallback.png\"; filename*=utf-8''%C3%A9.png", "\xC3\xA9.png"},
      {"form-data; filename*0=\"lo\"; filename*1=\"go.\"; filename*2=png", "logo.png"},
      {"form-data; filename*0*=utf-8''%C3; filename*1*=%A9; filename*2=\".png\"", "\xC3\xA9.png"},
      {"form-data; filename*0=a; filename*2=c", "a"},
      // Charsets other than utf-8 and us-ascii, and bad escapes, drop the value.
      {"form-data; filename*=iso-8859-1''%E9.png", nullptr},
      {"form-data; filename=\"keep.png\"; filename*=koi8-r''x", "keep.png"},
      {"form-data; filename*=utf-8''%zz", nullptr},
      {"form-data; filename*=no-quotes", nullptr},
  };
  for (const Case& c : cases) {
    std::string type;
    MediaParams params;
    ASSERT_TRUE(formdata::ParseMediaType(c.text, type, params)) << c.text;
    auto it = params.find("filename");
    if (c.filename == nullptr) {
      EXPECT_EQ(it, params.end()) << c.text;
    } else {
      ASSERT_NE(it, params.end()) << c.text;
      EXPECT_EQ(it->second, c.filename) << c.text;
    }
  }
}

TEST(ParseMediaType, RejectsMalformedText) {
  // Covers a missing side of the slash, a bare or empty value, an unterminated quote, a space in a
  // token, an empty name, and one name spelled twice in different case.
  const char* cases[] = {
      "",
      "   ",
      "multipart/",
      "/form-data",
      "multipart/form-data/x",
      "multipart form-data",
      "multipart/form-data; boundary",
      "multipart/form-data; boundary=",
      "multipart/form-data; boundary=\"open",
      "multipart/form-data; boundary=a b",
      "multipart/form-data; =x",
      "multipart/form-data; a=1; A=2",
      "form-data name=x",
  };
  for (const char* text : cases) {
    std::string type;
    MediaParams params;
    EXPECT_FALSE(formdata::ParseMediaType(text, type, params)) << text;
  }
}

} // namespace
