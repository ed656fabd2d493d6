#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/time.h"

using namespace cocoon::util;

TEST(Rfc3339, FormatsOffsetsFractionsAndZero) {
  struct Case {
    std::int64_t micros;
    std::int32_t offset;
    const char* out;
  } cases[] = {
      {Time::kZeroMicros, 0, "0001-01-01T00:00:00Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {1500000, 0, "1970-01-01T00:00:01.5Z"},
      {123456, 0, "1970-01-01T00:00:00.123456Z"},
      {100, 0, "1970-01-01T00:00:00.0001Z"},
      {0, 8 * 3600, "1970-01-01T08:00:00+08:00"},
      {0, -(5 * 3600 + 30 * 60), "1969-12-31T18:30:00-05:30"},
      {-1, 0, "1969-12-31T23:59:59.999999Z"},
      {1772600767000000, 0, "2026-03-04T05:06:07Z"},
      {951782400000000, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(Time{c.micros, c.offset}), c.out);
}

TEST(Rfc3339, ParsesAndKeepsOffset) {
  Time t;
  ASSERT_TRUE(parseRFC3339("2026-03-04T13:06:07.25+08:00", t));
  EXPECT_EQ(t.micros, 1772600767250000);
  EXPECT_EQ(t.offset, 8 * 3600);
  EXPECT_EQ(formatRFC3339(t), "2026-03-04T13:06:07.25+08:00");
  ASSERT_TRUE(parseRFC3339("0001-01-01T00:00:00Z", t));
  EXPECT_TRUE(t.isZero());
  ASSERT_TRUE(parseRFC3339("1970-01-01T00:00:00.123456789Z", t));
  EXPECT_EQ(t.micros, 123456);  // cut to microseconds
}

TEST(Rfc3339, RejectsMalformed) {
  for (const char* bad : {"", "2026-03-04", "2026-03-04 05:06:07Z", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-03-04T24:00:00Z", "2026-03-04T05:06:07", "2026-03-04T05:06:07.Z",
                          "2026-03-04T05:06:07+0800", "2026-03-04T05:06:07Zjunk", "2026-03-04t05:06:07Z"}) {
    Time t;
    EXPECT_FALSE(parseRFC3339(bad, t)) << bad;
  }
}

TEST(Rfc3339, LocalTimesCarryTheZoneOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(formatRFC3339(Time::fromUnixSeconds(0)), "1970-01-01T08:00:00+08:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

#include "database/database.h"

TEST(PgTimestamp, ParsesServerOutput) {
  struct Case {
    const char* in;
    const char* utc;
  } cases[] = {
      {"2026-12-15 08:25:51+00", "2026-12-15T08:25:51Z"},
      {"2026-12-15 08:25:51.5+00", "2026-12-15T08:25:51.5Z"},
      {"2026-12-15 08:25:51.123456+05:30", "2026-12-15T02:55:51.123456Z"},
      {"2026-12-15 08:25:51-03", "2026-12-15T11:25:51Z"},
      {"0001-01-01 00:00:00+00", "0001-01-01T00:00:00Z"},
      {"12026-01-01 00:00:00+00", "12026-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Time t;
    ASSERT_TRUE(cocoon::database::parsePgTimestamp(c.in, t)) << c.in;
    EXPECT_EQ(formatRFC3339(t.utc()), c.utc) << c.in;
  }
  Time t;
  EXPECT_FALSE(cocoon::database::parsePgTimestamp("infinity", t));
  EXPECT_FALSE(cocoon::database::parsePgTimestamp("2026-12-15", t));
}

TEST(Placeholders, NumberedOutsideQuotes) {
  EXPECT_EQ(cocoon::database::numberPlaceholders("role = ? AND permission_id = ?", 1),
            "role = $1 AND permission_id = $2");
  EXPECT_EQ(cocoon::database::numberPlaceholders("id = ? AND note <> '?'", 3), "id = $3 AND note <> '?'");
  EXPECT_EQ(cocoon::database::quoteIdent("we\"ird"), "\"we\"\"ird\"");
}
