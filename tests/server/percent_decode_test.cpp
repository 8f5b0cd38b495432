#include "server/percent_decode.h"

#include <gtest/gtest.h>

namespace {

using server::PlusSign;

TEST(AppendPercentDecoded, DecodesEscapesAndPlusByMode) {
  struct Case {
    const char* in;
    PlusSign plus;
    bool ok;
    std::string out;  // what follows the "<" already in the output
  };
  const Case cases[] = {
      {"a%20b%2fc%2F", PlusSign::Literal, true, "a b/c/"},
      {"a+b%2B", PlusSign::Literal, true, "a+b+"},
      {"a+b%2B", PlusSign::Space, true, "a b+"},
      {"%00%ff", PlusSign::Literal, true, std::string("\0\xff", 2)},
      {"", PlusSign::Literal, true, ""},
      // A malformed escape stops the decoding; what came before it stays.
      {"x+%4", PlusSign::Space, false, "x "},
      {"x%", PlusSign::Literal, false, "x"},
      {"x%zz1", PlusSign::Literal, false, "x"},
      {"x%4g", PlusSign::Literal, false, "x"},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    EXPECT_EQ(server::AppendPercentDecoded(c.in, out, c.plus), c.ok) << c.in;
    EXPECT_EQ(out, "<" + c.out) << c.in;
  }
}

TEST(PercentDecode, ReplacesTheOutput) {
  std::string out = "old";
  EXPECT_TRUE(server::PercentDecode("/a%20b+c", out));
  EXPECT_EQ(out, "/a b+c");
}

} // namespace
