/*
 * Tests how log record lines are formatted and when a value is quoted. The UtcZone fixture sets TZ
 * to UTC for each test and restores the previous setting afterwards, so a fixed Unix time always
 * renders as the same wall-clock text. formatRecord is given an explicit timestamp, which keeps
 * its output deterministic, and appendValue is tested alone against a table of inputs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "util/log.h"

using namespace cocoon;

namespace {
class UtcZone : public ::testing::Test {
 protected:
  // Keeps the previous TZ, including whether it was set at all, so TearDown can restore it
  // exactly; tzset() makes the C library read the new value.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};
}  // namespace

// The timestamp is written as date and time with slashes and colons, followed by the upper-case
// level and the message, unquoted even with spaces; values with spaces are quoted and doubles use
// exponent form.
TEST_F(UtcZone, RecordLineFormat) {
  // 2026-03-04 05:06:07 UTC
  std::int64_t t = 1772600767;
  EXPECT_EQ(log::formatRecord(log::Level::Info, "请求", {{"method", "GET"}, {"status", 404}, {"ip", "127.0.0.1"}}, t),
            "2026/03/04 05:06:07 INFO 请求 method=GET status=404 ip=127.0.0.1");
  EXPECT_EQ(log::formatRecord(log::Level::Warn, "Redis 连接失败", {{"err", "dial tcp: connection refused"}}, t),
            "2026/03/04 05:06:07 WARN Redis 连接失败 err=\"dial tcp: connection refused\"");
  EXPECT_EQ(log::formatRecord(log::Level::Error, "x", {{"ok", true}, {"v", 1.5e6}}, t),
            "2026/03/04 05:06:07 ERROR x ok=true v=1.5e+06");
}

// A value is quoted when it is empty or holds a space, '=', a quote, a control byte, invalid UTF-8
// or a non-printable Unicode space; a lone backslash and printable multibyte text pass through
// unquoted.
TEST(LogValue, QuotedOnlyWhenNeeded) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"back\\slash", "back\\slash"},
      {"\x01", "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"蚕房", "蚕房"},
      {"850\xC2\xB5s", "850\xC2\xB5s"},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},     // no-break space is not printable
      {"ideo\xE3\x80\x80sp", "\"ideo\\u3000sp\""},  // ideographic space
      {"/api/v1/rooms", "/api/v1/rooms"},
  };
  for (const auto& c : cases) {
    std::string out;
    log::appendValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}
