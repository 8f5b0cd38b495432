#include "server/http_date.h"

#include <gtest/gtest.h>

namespace {

constexpr std::time_t kNov6 = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(server::FormatHttpDate(kNov6), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(server::FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    std::time_t want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {"Sun Nov  6 08:49:37 1994", kNov6},
      {"Sun Nov 06 08:49:37 1994", kNov6},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Tuesday, 29-Feb-00 23:59:59 GMT", 951868799}, // two-digit 00 is 2000
      {"Wednesday, 31-Dec-69 00:00:00 GMT", -86400},  // 69 is 1969
      {"Sat Jan 16 03:04:05 2038", 2147223845},
  };
  for (const Case& c : cases) {
    std::time_t got = -1;
    EXPECT_TRUE(server::ParseHttpDate(c.text, got)) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(HttpDate, RejectsMalformedDates) {
  const char* bad[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT", // November has 30 days
      "Mon, 29 Feb 1900 08:49:37 GMT", // 1900 is no leap year
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37",
      "Sun, 06-Nov-94 08:49:37 GMT", // RFC 850 needs the long day name
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sunday, 06 Nov 94 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sun Nov 6 08:49:37 1994",
      "Sun Nov   6 08:49:37 1994",
      "Sun Nov  16 08:49:37 1994",
      "Sun, 0x Nov 1994 08:49:37 GMT",
  };
  for (const char* text : bad) {
    std::time_t got = 0;
    EXPECT_FALSE(server::ParseHttpDate(text, got)) << text;
  }
}

TEST(HttpDate, RoundTripsFormattedDates) {
  for (std::time_t t : {std::time_t{0}, kNov6, std::time_t{951782400}, std::time_t{4102444799}}) {
    std::time_t got = -1;
    ASSERT_TRUE(server::ParseHttpDate(server::FormatHttpDate(t), got));
    EXPECT_EQ(got, t);
  }
}

} // namespace

TEST(HttpDateFormat, MatchesTheCalendarAcrossCenturiesAndLeapDays) {
  std::time_t samples[] = {-86400, -1, 0, 59, 951782400 /* 2000-02-29 */, 951868800,
                           4107542399 /* 2100-02-28 23:59:59 */, 4107542400, 253402300799};
  std::vector<std::time_t> times(std::begin(samples), std::end(samples));
  for (std::time_t t = -2000000000; t < 4000000000; t += 7777777) {
    times.push_back(t);
  }
  for (std::time_t t : times) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char want[64];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_EQ(server::FormatHttpDate(t), want) << t;
  }
}
