/*
 * Tests the services-list codec. DecodeServices turns text into an api::ServiceList and aborts
 * with server::RequestAborted when the text is not JSON, or not a null or array of null-or-object
 * elements; a top-level null gives an empty list. EncodeServices writes the list back compactly,
 * with object keys sorted and numbers and strings in one normal form.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/services_file.h"
#include "json/json.h"
#include "server/handler.h"

namespace {

// Returns the abort message, or records a failure and returns "" when decoding succeeds, so the
// caller's comparison fails too; any other exception type propagates and fails the test.
std::string abortReason(std::string_view text) {
  try {
    api::DecodeServices(text);
  } catch (const server::RequestAborted& e) {
    return e.what();
  }
  ADD_FAILURE() << "decoded: " << text;
  return {};
}

TEST(ServicesCodec, EmptyListsAndNullEntries) {
  EXPECT_TRUE(api::DecodeServices("[]").empty());
  EXPECT_TRUE(api::DecodeServices(" null\n").empty());

  api::ServiceList list = api::DecodeServices("[null]");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].IsNull());

  // Inserted out of key order; the expected text shows the encoder sorting keys: alt, href, img,
  // key, text.
  list.push_back(json::Object{{"text", "T"}, {"href", "h"}, {"alt", "Ticon"}, {"key", "k"},
                              {"img", "img/x.png"}});
  EXPECT_EQ(api::EncodeServices(list),
            R"([null,{"alt":"Ticon","href":"h","img":"img/x.png","key":"k","text":"T"}])");
  // An empty list encodes as "[]", not as null.
  EXPECT_EQ(api::EncodeServices({}), "[]");
}

TEST(ServicesCodec, RejectsTextOfAnotherShape) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The first three are syntax errors in the JSON decoder's wording; the rest tell a wrong
  // top-level shape ("service list") from a wrong element ("service record"), and "[null, "s"]"
  // fails only at its second element.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"[{}] x", "invalid character 'x' after top-level value"},
      {"[1E400]", "number 1E400 out of range"},
      {R"({"href":"h"})", "cannot decode a JSON object as the service list"},
      {R"("[]")", "cannot decode a JSON string as the service list"},
      {"true", "cannot decode a JSON boolean as the service list"},
      {"[{}, 1]", "cannot decode a JSON number as a service record"},
      {"[[]]", "cannot decode a JSON array as a service record"},
      {R"([null, "s"])", "cannot decode a JSON string as a service record"},
      {"[false]", "cannot decode a JSON boolean as a service record"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(abortReason(c.text), c.reason) << c.text;
  }
}

TEST(ServicesCodec, RecordsAreRewrittenInNormalForm) {
  const std::string text = R"([
  {
    "text": "Caf\u00e9 <b> & co",
    "href": "https:\/\/example.com\/a",
    "extra": {"z": [1.0, 2.50, 1e3, 0.0000001, "\u2028"], "a": {"n": null, "t": true}},
    "Key": -0,
    "a": 12345678901234567890,
    "ab": "\ud83d\ude00\u007f",
    "img": "img/\u0041.png"
  }
])";
  EXPECT_EQ(api::EncodeServices(api::DecodeServices(text)),
            "[{\"Key\":-0,\"a\":12345678901234567000,\"ab\":\"\xF0\x9F\x98\x80\x7F\","
            "\"extra\":{\"a\":{\"n\":null,\"t\":true},\"z\":[1,2.5,1000,1e-7,\"\\u2028\"]},"
            "\"href\":\"https://example.com/a\",\"img\":\"img/A.png\","
            "\"text\":\"Caf\xC3\xA9 \\u003cb\\u003e \\u0026 co\"}]");
}

} // namespace
