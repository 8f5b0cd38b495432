/*
 * Checks EvaluatePreconditions against a table of conditional request fields, a method and a fixed
 * modification time, comparing both the verdict and whether a Range field may still be honoured.
 * The rows show the order of evaluation: If-Match, then If-Unmodified-Since only when If-Match is
 * absent, then If-None-Match, then If-Modified-Since only when If-None-Match is absent, with
 * If-Range deciding rangeApplies on its own. No entity tag ever matches, so only "*" satisfies
 * If-Match, and no tag in If-None-Match or If-Range matches. A second test covers a modification
 * time at the epoch, where date fields are skipped.
 */
#include "fileserver/preconditions.h"

#include <gtest/gtest.h>

namespace {

using fileserver::EvaluatePreconditions;
using fileserver::PreconditionResult;

constexpr const char* kAt = "Tue, 14 Nov 2023 22:13:20 GMT";     // the file's mtime
constexpr const char* kBefore = "Tue, 14 Nov 2023 22:13:19 GMT"; // one second earlier
// One second after kAt: If-Modified-Since treats a later date as not modified, while If-Range
// needs an exact date and rejects the range with it.
constexpr const char* kAfter = "Tue, 14 Nov 2023 22:13:21 GMT";
constexpr timespec kMtime{1700000000, 500000000}; // the fraction is dropped when comparing

// One row holds the method, the fields in the order added, the expected verdict and the expected
// rangeApplies. rangeApplies defaults to true, so only If-Range rows that reject the range need to
// set it.
struct Case {
  const char* name;
  const char* method;
  std::vector<std::pair<const char*, const char*>> fields;
  PreconditionResult result;
  bool rangeApplies = true;
};

TEST(Preconditions, Table) {
  using enum PreconditionResult;
  // Worked rows: "a, *" fails because the unquoted "a" ends the list before the star is reached,
  // while " \"a\" , *" proceeds. A malformed If-None-Match still suppresses If-Modified-Since.
  // POST with If-None-Match "*" fails instead of answering 304. If-Range is consulted only for GET
  // with a Range field, so rangeApplies stays true otherwise.
  const Case cases[] = {
      {"no conditions", "GET", {}, Proceed},
      {"if-match star", "GET", {{"If-Match", "*"}}, Proceed},
      {"if-match star after a tag", "GET", {{"If-Match", " \"a\" , *"}}, Proceed},
      {"if-match star after a bad element", "GET", {{"If-Match", "a, *"}}, Failed},
      {"if-match tag never matches", "GET", {{"If-Match", "\"abc\""}}, Failed},
      {"if-match weak tag", "PUT", {{"If-Match", "W/\"abc\""}}, Failed},
      {"if-match empty is absent", "GET", {{"If-Match", ""}}, Proceed},
      {"ius earlier than mtime", "GET", {{"If-Unmodified-Since", kBefore}}, Failed},
      {"ius equal", "GET", {{"If-Unmodified-Since", kAt}}, Proceed},
      {"ius bad date is absent", "GET", {{"If-Unmodified-Since", "yesterday"}}, Proceed},
      {"ius ignored under if-match",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
       Proceed},
      {"inm star get", "GET", {{"If-None-Match", "*"}}, NotModified},
      {"inm star head", "HEAD", {{"If-None-Match", "*"}}, NotModified},
      {"inm star post", "POST", {{"If-None-Match", "*"}}, Failed},
      {"inm tags skip ims",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kAt}},
       Proceed},
      {"inm malformed skips ims",
       "GET",
       {{"If-None-Match", "x"}, {"If-Modified-Since", kAt}},
       Proceed},
      {"ims equal", "GET", {{"If-Modified-Since", kAt}}, NotModified},
      {"ims later", "HEAD", {{"If-Modified-Since", kAfter}}, NotModified},
      {"ims earlier", "GET", {{"If-Modified-Since", kBefore}}, Proceed},
      {"ims rfc850",
       "GET",
       {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}},
       NotModified},
      {"ims asctime", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, NotModified},
      {"ims bad date", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023"}}, Proceed},
      {"ims only for get and head", "POST", {{"If-Modified-Since", kAt}}, Proceed},
      {"if-match fails before inm", "GET", {{"If-Match", "\"a\""}, {"If-None-Match", "*"}}, Failed},
      {"if-range tag ignores range",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
       Proceed,
       false},
      {"if-range weak tag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "W/\"a\""}},
       Proceed,
       false},
      {"if-range equal date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", kAt}}, Proceed, true},
      {"if-range other date",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", kAfter}},
       Proceed,
       false},
      {"if-range garbage", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "soon"}}, Proceed, false},
      {"if-range not for post",
       "POST",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}},
       Proceed,
       true},
      {"if-range without range", "GET", {{"If-Range", "\"a\""}}, Proceed, true},
  };
  for (const Case& c : cases) {
    // Fields are rebuilt for each row so that no header carries over from one row to the next.
    server::Fields fields;
    for (auto [name, value] : c.fields) {
      fields.Add(name, value);
    }
    fileserver::Preconditions got = EvaluatePreconditions(fields, c.method, kMtime);
    // The row name is streamed into each expectation so that a failing row can be told apart
    // inside the loop.
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(got.rangeApplies, c.rangeApplies) << c.name;
  }
}

// With a zero modification time both date fields are ignored, so even If-Unmodified-Since at the
// epoch proceeds. NotModifiedSince likewise reports false at the epoch, yet true when the time is
// one second past it.
TEST(Preconditions, DatesIgnoredForEpochModificationTime) {
  server::Fields fields;
  fields.Add("If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT");
  fields.Add("If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(EvaluatePreconditions(fields, "GET", timespec{0, 0}).result,
            PreconditionResult::Proceed);
  EXPECT_FALSE(fileserver::NotModifiedSince("Thu, 01 Jan 1970 00:00:00 GMT", timespec{0, 0}));
  EXPECT_TRUE(fileserver::NotModifiedSince("Thu, 01 Jan 1970 00:00:01 GMT", timespec{1, 0}));
}

} // namespace
