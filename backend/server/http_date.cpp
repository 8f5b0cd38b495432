/*
 * Formats and parses HTTP dates. FormatHttpDate turns seconds since 1970 into an IMF-fixdate by
 * converting the day count to a civil date by hand and filling a fixed template; only years
 * outside 0-9999 fall back to gmtime_r and snprintf. CurrentHttpDate caches that text per thread
 * for the current second. ParseHttpDate tries the three accepted forms in turn, each a chain of
 * Scanner steps that must consume the whole text, then checks the fields with DateParts::Valid and
 * converts them with DateParts::ToTime.
 */
#include "server/http_date.h"

#include <cstdint>
#include <cstdio>

namespace server {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Parsers fill these before any range check. Valid then rejects values such as 31 April, or 29
// February outside a leap year. Hours, minutes and seconds come from digits, so they are never
// negative.
struct DateParts {
  int year = 0;
  int month = 0; // 1-12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;

  bool Valid() const {
    return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month) && hour <= 23 &&
           minute <= 59 && second <= 59;
  }

  // Days since 1970-01-01 by the proleptic Gregorian calendar (H. Hinnant's days_from_civil).
  std::time_t ToTime() const {
    // Years are counted from March so that the leap day falls last. For 1970-01-01: y = 1969, era
    // = 4, yoe = 369, mp = 10, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
    int y = year - (month <= 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int mp = (month + 9) % 12;
    int doy = (153 * mp + 2) / 5 + day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
    return static_cast<std::time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
  }

  static int daysInMonth(int y, int m) {
    static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDaysIn[m - 1];
  }
};

constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// A small cursor over the text; every step fails once anything did not match.
class Scanner {
public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view s) {
    if (!rest_.starts_with(s)) {
      return false;
    }
    rest_.remove_prefix(s.size());
    return true;
  }

  // Exactly `width` ASCII digits.
  bool Digits(int width, int& value) {
    // Nothing is consumed on failure: the prefix is removed only after all `width` digits have
    // matched.
    if (rest_.size() < static_cast<std::size_t>(width)) {
      return false;
    }
    value = 0;
    for (int i = 0; i < width; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') {
        return false;
      }
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(width);
    return true;
  }

  // One of `names` (case-sensitive); `index` gets its position.
  template <std::size_t N> bool OneOf(const char* const (&names)[N], int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool Time(DateParts& d) {
    return Digits(2, d.hour) && Literal(":") && Digits(2, d.minute) && Literal(":") &&
           Digits(2, d.second);
  }

  bool AtEnd() const { return rest_.empty(); }

private:
  std::string_view rest_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parseImfFixdate(std::string_view text, DateParts& d) {
  Scanner s(text);
  int index = 0;
  // The weekday name must be present, but its index is dropped and never checked against the date.
  bool ok = s.OneOf(kDays, index) && s.Literal(", ") && s.Digits(2, d.day) && s.Literal(" ") &&
            s.OneOf(kMonths, d.month) && s.Literal(" ") && s.Digits(4, d.year) && s.Literal(" ") &&
            s.Time(d) && s.Literal(" GMT") && s.AtEnd();
  d.month += 1;
  return ok;
}

// "Sunday, 06-Nov-94 08:49:37 GMT". Two-digit years 69-99 are 1969-1999, 00-68 are 2000-2068.
bool parseRfc850(std::string_view text, DateParts& d) {
  Scanner s(text);
  int index = 0;
  bool ok = s.OneOf(kLongDays, index) && s.Literal(", ") && s.Digits(2, d.day) && s.Literal("-") &&
            s.OneOf(kMonths, d.month) && s.Literal("-") && s.Digits(2, d.year) && s.Literal(" ") &&
            s.Time(d) && s.Literal(" GMT") && s.AtEnd();
  d.month += 1;
  d.year += d.year >= 69 ? 1900 : 2000;
  return ok;
}

// "Sun Nov  6 08:49:37 1994": the day is two digits or a space and one digit.
bool parseAsctime(std::string_view text, DateParts& d) {
  Scanner s(text);
  int index = 0;
  bool ok = s.OneOf(kDays, index) && s.Literal(" ") && s.OneOf(kMonths, d.month) && s.Literal(" ");
  // A second space after the month means a one-digit day, as in "Nov  6"; otherwise two digits are
  // read, as in "Nov 16".
  if (ok && !(s.Literal(" ") && s.Digits(1, d.day))) {
    ok = s.Digits(2, d.day);
  }
  ok = ok && s.Literal(" ") && s.Time(d) && s.Literal(" ") && s.Digits(4, d.year) && s.AtEnd();
  d.month += 1;
  return ok;
}

} // namespace

std::string FormatHttpDate(std::time_t t) {
  // Hand-formatted: this runs for every file reply (Last-Modified), and snprintf costs
  // several times more than the rest of the reply's header.
  std::int64_t days = t / 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, and
  // stepping one day back brings secs into 0-86399. For t = -1, days 0 and secs -1 become days -1
  // and secs 86399, which is 1969-12-31 23:59:59.
  std::int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's civil_from_days).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Adding 11 keeps the sum non-negative when days % 7 is negative. t = 0 gives (0 + 11) % 7 = 4,
  // "Thu"; days = -1 gives 10 % 7 = 3, "Wed".
  int weekday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  // The template has room for exactly four year digits, so any other year goes through gmtime_r
  // and snprintf.
  if (year < 0 || year > 9999) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
  }
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  // Fields sit at fixed offsets: weekday at 0, day at 5, month at 8, year at 12 written as two
  // halves (1994 as "19" then "94"), and hour, minute and second at 17, 20 and 23.
  std::string out = "Sun, 00 Jan 0000 00:00:00 GMT";
  out.replace(0, 3, kDays[weekday]);
  two(&out[5], day);
  out.replace(8, 3, kMonths[month - 1]);
  two(&out[12], static_cast<int>(year / 100));
  two(&out[14], static_cast<int>(year % 100));
  two(&out[17], static_cast<int>(secs / 3600));
  two(&out[20], static_cast<int>(secs / 60 % 60));
  two(&out[23], static_cast<int>(secs % 60));
  return out;
}

std::string_view CurrentHttpDate() {
  // The returned view points into this thread's cached string. It stays valid until a call on the
  // same thread in a later second rewrites that string.
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = FormatHttpDate(now);
    cachedAt = now;
  }
  return cached;
}

bool ParseHttpDate(std::string_view text, std::time_t& out) {
  DateParts d;
  // Each form is tried in order on the same DateParts; the first one whose scan reaches the end of
  // the text is used.
  bool ok = parseImfFixdate(text, d) || parseRfc850(text, d) || parseAsctime(text, d);
  if (!ok || !d.Valid()) {
    return false;
  }
  out = d.ToTime();
  return true;
}

} // namespace server
