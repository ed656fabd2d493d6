#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "util/format.h"
#include "util/json.h"

using namespace cocoon::util;

TEST(JsonNumber, MatchesEcmaScriptForms) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},          {-0.0, "-0"},           {1, "1"},
      {-3, "-3"},        {0.1, "0.1"},           {1.5, "1.5"},
      {26.5, "26.5"},    {1e20, "100000000000000000000"},
      {1e21, "1e+21"},   {1.5e21, "1.5e+21"},    {1e-6, "0.000001"},
      {1e-7, "1e-7"},    {1.25e-7, "1.25e-7"},   {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},        {-1e-300, "-1e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonNumber(c.in), c.out) << c.in;
}

TEST(FormatG, ShortestWithExponentOutsideMinus4To6) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {30, "30"},           {30.5, "30.5"},       {1.5e6, "1.5e+06"},   {1e6, "1e+06"},
      {999999, "999999"},   {0.0001, "0.0001"},   {0.00001, "1e-05"},   {-2.5, "-2.5"},
      {123456789, "1.23456789e+08"},              {1e100, "1e+100"},    {0, "0"},
      {700, "700"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatG(c.in), c.out) << c.in;
}

TEST(FormatDuration, LatencyTexts) {
  struct Case {
    std::int64_t ns;
    const char* out;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {850000, "850\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {12500000, "12.5ms"},
      {1000000, "1ms"},
      {2310000000, "2.31s"},
      {64200000000, "1m4.2s"},
      {60000000000, "1m0s"},
      {3600000000000, "1h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {-1500000, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.ns), c.out) << c.ns;
}

TEST(ParseInt32, AcceptsOnlySignedDecimalIn32Bits) {
  struct Case {
    const char* in;
    bool ok;
    std::int64_t value;
  } cases[] = {
      {"3000", true, 3000},      {"+7", true, 7},           {"-1", true, -1},
      {"99999", true, 99999},    {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483648LL},                  {"2147483648", false, 0},
      {"abc", false, 0},         {"", false, 0},            {" 3000", false, 0},
      {"3000 ", false, 0},       {"0x10", false, 0},        {"1_000", false, 0},
      {"+", false, 0},           {"-", false, 0},           {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t v = 0;
    EXPECT_EQ(parseInt32(c.in, v), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(v, c.value) << c.in;
  }
}

TEST(JsonWriter, RecordsKeepFieldOrderAdHocValuesAreSorted) {
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("zeta").integer(1).key("alpha").string("x").key("list").beginArray();
  w.number(1.5).boolean(false).null().endArray().key("nested");
  w.value(boost::json::parse(R"({"b":1,"a":{"d":2,"c":[3,{"z":0,"y":1}]}})"));
  w.endObject();
  EXPECT_EQ(out, R"({"zeta":1,"alpha":"x","list":[1.5,false,null],"nested":{"a":{"c":[3,{"y":1,"z":0}],"d":2},"b":1}})");
}

TEST(JsonWriter, EscapesHtmlControlAndInvalidUtf8) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\there\nnl\\", R"("tab\there\nnl\\")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"蚕房 ok", "\"蚕房 ok\""},
      {"bad\xff byte", R"("bad\ufffd byte")"},
      {"\xe8\x9a", R"("\ufffd\ufffd")"},            // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, AdHocNumbersUseTheSameForms) {
  EXPECT_EQ(toJson(boost::json::parse(R"({"n":1e21,"m":1e-7,"i":-5,"u":18446744073709551615})")),
            R"({"i":-5,"m":1e-7,"n":1e+21,"u":18446744073709551615})");
}
