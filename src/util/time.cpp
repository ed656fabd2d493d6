/*
 * Converts between Time values and RFC 3339 text, and between day counts and Gregorian dates.
 * Formatting shifts the stored UTC microseconds by the offset, then splits the result into days
 * and seconds of day with floor division, so that instants before 1970 land on the right day;
 * civilFromDays then turns the days into a date. Parsing checks the fixed layout, converts the
 * date with daysFromCivil and subtracts the offset. Time::fromUnixMicros attaches the process's
 * local offset from localOffsetAt, whose cache is per thread and so needs no lock.
 */
#include "util/time.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace cocoon::util {
namespace {

// Division rounding toward negative infinity: floorDiv(-1, 1000000) is -1 where plain division
// gives 0, so one microsecond before 1970 falls in the previous second.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int32_t localOffsetAt(std::int64_t unixSeconds) {
  // Zone offsets change only on quarter-hour boundaries: one look-up per
  // quarter hour and thread instead of a locked localtime_r per timestamp.
  constexpr std::int64_t kQuarter = 900;
  thread_local std::int64_t cachedQuarter = INT64_MIN;
  thread_local std::int32_t cachedOffset = 0;
  std::int64_t quarter = floorDiv(unixSeconds, kQuarter);
  if (quarter == cachedQuarter) return cachedOffset;
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // On a failed look-up the offset is 0 and nothing is cached, so the next call for the same
  // quarter tries again.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  cachedQuarter = quarter;
  cachedOffset = static_cast<std::int32_t>(tm.tm_gmtoff);
  return cachedOffset;
}

// Writes v as exactly width digits with leading zeros, keeping only the lowest digits if v is
// longer; callers pass non-negative values and widths of at most 6.
void appendDigits(std::string& out, std::int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Reads n decimal digits starting at pos; it returns false if they run past the end or any byte is
// not a digit, and out is then left untouched.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // belong to the previous year here.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: for m = 4, d = 1 this is (153*1+2)/5 + 0 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  // Day within the 400-year era of 146097 days: a leap day every fourth year, minus one per
  // century, plus the day of the year.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves the origin from March 1 of year 0 to 1970-01-01; for 1970-01-01, y is 1969, era
  // 4, yoe 369 and doy 306, giving 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months counted from March are turned back: mp 10 and 11 are January and February, whose year
  // is one higher.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

Time Time::now() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fromUnixMicros(us);
}

Time Time::fromUnixMicros(std::int64_t micros) {
  // The unset time reads the same everywhere, whatever the local zone.
  if (micros == kZeroMicros) return Time{};
  return Time{micros, localOffsetAt(floorDiv(micros, 1000000))};
}

std::int64_t Time::unixSeconds() const { return floorDiv(micros, 1000000); }
std::int64_t Time::unixMillis() const { return floorDiv(micros, 1000); }

void appendRFC3339(std::string& out, const Time& t) {
  // Fields are written in the wall time of the stored offset: with offset +28800 the UTC instant
  // moves eight hours forward before it is split.
  std::int64_t localMicros = t.micros + std::int64_t{t.offset} * 1000000;
  std::int64_t secs = floorDiv(localMicros, 1000000);
  std::int64_t frac = localMicros - secs * 1000000;
  std::int64_t days = floorDiv(secs, 86400);
  std::int64_t sod = secs - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // Years outside 0..9999 are written with as many digits as they need, and negative years get a
  // minus sign.
  if (y >= 0 && y <= 9999) {
    appendDigits(out, y, 4);
  } else {
    out += std::to_string(y);
  }
  out.push_back('-');
  appendDigits(out, m, 2);
  out.push_back('-');
  appendDigits(out, d, 2);
  out.push_back('T');
  appendDigits(out, sod / 3600, 2);
  out.push_back(':');
  appendDigits(out, sod / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, sod % 60, 2);
  if (frac != 0) {
    // Trailing zeros are stripped from the six-digit fraction: 120000 becomes 12 with width 2,
    // written ".12"; frac is not zero here, so the loop ends.
    int width = 6;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out.push_back('.');
    appendDigits(out, frac, width);
  }
  if (t.offset == 0) {
    out.push_back('Z');
    return;
  }
  // Seconds in the offset are cut off, so -19800 is written "-05:30".
  std::int32_t off = t.offset;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  off /= 60;  // RFC 3339 has no seconds in the offset
  appendDigits(out, off / 60, 2);
  out.push_back(':');
  appendDigits(out, off % 60, 2);
}

std::string formatRFC3339(const Time& t) {
  std::string s;
  s.reserve(32);
  appendRFC3339(s, t);
  return s;
}

bool parseRFC3339(std::string_view s, Time& out) {
  int year, month, day, hour, minute, second;
  // The fixed part yyyy-mm-ddThh:mm:ss takes 19 bytes; digits does its own bounds check, so the
  // year can be read before the size test.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  // The day is checked against the month's length, so 2023-02-29 fails and 2024-02-29 passes; a
  // leap second (60) is rejected.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::int64_t scale = 100000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first six fraction digits count; digits seven to nine are read and dropped, so
      // ".1234567" gives 123456 microseconds.
      if (pos - start < 6) {
        micros += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    // A dot must be followed by one to nine digits.
    if (pos == start || pos - start > 9) return false;
  }
  // A zone designator is required; a time without one is rejected.
  if (pos >= s.size()) return false;
  std::int32_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    // "+05:30" gives (5*60+30)*60 = 19800 seconds.
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Subtracting the offset gives UTC: 12:00:00+01:00 becomes 11:00:00Z.
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  out.micros = secs * 1000000 + micros;
  out.offset = offset;
  return true;
}

}  // namespace cocoon::util
