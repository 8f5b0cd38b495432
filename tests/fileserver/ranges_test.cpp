/*
 * Checks ParseRange, which turns a Range field and a file size into a verdict and a list of
 * ByteRange values holding a start offset and a length. For example, "bytes=-3" on ten bytes gives
 * {7, 3}. Ranges keep request order and overlaps, and ranges starting at or past the end are
 * dropped. A request whose ranges add up to more than the file is answered whole. Any malformed
 * element, a wrong or miscased unit, or an overflowing number makes the whole field Invalid.
 */
#include "fileserver/ranges.h"

#include <gtest/gtest.h>

namespace {

using fileserver::ByteRange;
using fileserver::ParseRange;
using fileserver::RangeResult;

struct RangeCase {
  const char* header;
  std::int64_t size;
  RangeResult result;
  std::vector<ByteRange> ranges;
};

TEST(ParseRange, Cases) {
  // "bytes=0-5,3-9" asks for 6 + 7 = 13 bytes of a 10-byte file, hence Whole. "bytes=10-,0-1"
  // keeps only {0, 2} because offset 10 is past the last byte, but "bytes=10-,5-2" is Invalid
  // since its reversed range is malformed.
  const RangeCase cases[] = {
      {"", 10, RangeResult::Whole, {}},
      {"bytes=", 10, RangeResult::Whole, {}},
      {"bytes= , ,", 10, RangeResult::Whole, {}},
      {"bytes=0-0", 10, RangeResult::Partial, {{0, 1}}},
      {"bytes=-5", 3, RangeResult::Partial, {{0, 3}}},
      {"bytes=-3", 10, RangeResult::Partial, {{7, 3}}},
      {"bytes=5-", 10, RangeResult::Partial, {{5, 5}}},
      {"bytes=5-100", 10, RangeResult::Partial, {{5, 5}}},
      {"bytes=9-9", 10, RangeResult::Partial, {{9, 1}}},
      {"bytes=0-1,4-5", 10, RangeResult::Partial, {{0, 2}, {4, 2}}},
      {"bytes=4-5,0-1", 10, RangeResult::Partial, {{4, 2}, {0, 2}}}, // request order kept
      {"bytes=0-3,2-5", 10, RangeResult::Partial, {{0, 4}, {2, 4}}}, // overlaps kept
      {"bytes= 1 - 2 ,\t, 4-5 ", 10, RangeResult::Partial, {{1, 2}, {4, 2}}},
      {"bytes=10-,0-1", 10, RangeResult::Partial, {{0, 2}}}, // the non-overlapping one dropped
      {"bytes=10-", 10, RangeResult::NoOverlap, {}},
      {"bytes=10-20,30-", 10, RangeResult::NoOverlap, {}},
      {"bytes=-0", 10, RangeResult::NoOverlap, {}},
      {"bytes=0-", 0, RangeResult::Whole, {}}, // an empty file is sent whole
      {"bytes=-5", 0, RangeResult::Whole, {}},
      {"bytes=0-,0-", 10, RangeResult::Whole, {}}, // more bytes than the file
      {"bytes=0-5,3-9", 10, RangeResult::Whole, {}},
      {"bytes=5-2", 10, RangeResult::Invalid, {}},
      {"items=0-1", 10, RangeResult::Invalid, {}},
      {"Bytes=0-1", 10, RangeResult::Invalid, {}},
      {"bytes=abc", 10, RangeResult::Invalid, {}},
      {"bytes=-", 10, RangeResult::Invalid, {}},
      {"bytes=--5", 10, RangeResult::Invalid, {}},
      {"bytes=x-5", 10, RangeResult::Invalid, {}},
      {"bytes=1-x", 10, RangeResult::Invalid, {}},
      {"bytes=5--3", 10, RangeResult::Invalid, {}},
      {"bytes=0-1,x", 10, RangeResult::Invalid, {}},
      {"bytes=10-,5-2", 10, RangeResult::Invalid, {}},
      {"bytes=99999999999999999999-", 10, RangeResult::Invalid, {}},
  };
  for (const RangeCase& c : cases) {
    // Seeding got with a sentinel range checks that ParseRange clears the output for every
    // verdict, not only that it fills it.
    std::vector<ByteRange> got{{99, 99}};
    EXPECT_EQ(ParseRange(c.header, c.size, got), c.result) << c.header << " size " << c.size;
    EXPECT_EQ(got, c.ranges) << c.header << " size " << c.size;
  }
}

} // namespace
