/*
 * Tests formdata::ParseQuery, which fills a Values map from each name to its values in order, and
 * leaves out pairs whose escapes do not decode.
 */
#include <gtest/gtest.h>

#include "formdata/query.h"

namespace {

using formdata::Values;

TEST(ParseQuery, DecodesPairsInOrderAndSkipsMalformedOnes) {
  struct Case {
    const char* query;
    Values want;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"q=a+b%20c%2B", {{"q", {"a b c+"}}}},
      {"%C3%A9=%e2%82%ac", {{"\xC3\xA9", {"\xE2\x82\xAC"}}}},
      {"flag&empty=&=v", {{"flag", {""}}, {"empty", {""}}, {"", {"v"}}}},
      {"x=1=2", {{"x", {"1=2"}}}},
      {"&&a=1&", {{"a", {"1"}}}},
      {"bad=%zz&ok=1&bad2=%4&bad3%=x", {{"ok", {"1"}}}},
      {"a=1;b=2&c=3", {{"c", {"3"}}}},
  };
  for (const Case& c : cases) {
    // got starts empty for each case, so the comparison sees only what this query added.
    Values got;
    formdata::ParseQuery(c.query, got);
    EXPECT_EQ(got, c.want) << c.query;
  }
}

} // namespace
