// Instants with microsecond precision (what PostgreSQL keeps) and their
// RFC 3339 text. The zero value is 0001-01-01T00:00:00Z, the "unset" time of
// records, and it is representable like any other instant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cocoon::util {

struct Time {
  static constexpr std::int64_t kZeroMicros = -62135596800LL * 1000000;  // 0001-01-01T00:00:00Z

  std::int64_t micros = kZeroMicros;  // since 1970-01-01T00:00:00Z
  std::int32_t offset = 0;            // seconds east of UTC, used when written out

  static Time now();
  // The instant in the local time zone of the process.
  static Time fromUnixMicros(std::int64_t micros);
  static Time fromUnixSeconds(std::int64_t seconds) { return fromUnixMicros(seconds * 1000000); }

  bool isZero() const { return micros == kZeroMicros; }
  std::int64_t unixSeconds() const;  // floor
  std::int64_t unixMillis() const;   // floor
  Time local() const { return fromUnixMicros(micros); }
  Time utc() const { return Time{micros, 0}; }

  friend bool operator==(const Time& a, const Time& b) { return a.micros == b.micros; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.micros <=> b.micros; }
};

// 2026-12-15T08:25:51.123456+08:00; "Z" for a zero offset; the fraction has
// no trailing zeros and is left out when zero.
std::string formatRFC3339(const Time& t);
void appendRFC3339(std::string& out, const Time& t);

// Parses RFC 3339 (upper-case T, "Z" or a ±hh:mm offset, up to nine fraction
// digits, which are cut to microseconds). The offset is kept for output.
[[nodiscard]] bool parseRFC3339(std::string_view s, Time& out);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d);
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

}  // namespace cocoon::util
