// The IoTDB client against the fake: how answers are read, path quoting,
// and the availability flag.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "service/iotdb.h"
#include "support/peers.h"

using namespace cocoon;
namespace ct = cocoon::testing;

TEST(IoTDBClient, Answers) {
  ct::IoTDBFake fake;
  // Three trailing slashes are passed so the next line shows the constructor strips all of them
  // from baseURL.
  service::IoTDBService iotdb(fake.url() + "///", "root", "kvzt");
  EXPECT_EQ(iotdb.baseURL(), fake.url());
  struct Case {
    int status;
    const char* body;
    const char* error;  // "" when the call succeeds
    const char* value;  // the answer object when it does
  } cases[] = {
      {200, "", "", R"({"code":200})"},
      {200, "  \n", "", R"({"code":200})"},
      {202, "", "", R"({"code":202})"},
      {200, R"({"code":200,"message":"SUCCESS_STATUS"})", "", R"({"code":200,"message":"SUCCESS_STATUS"})"},
      {200, R"({"code":0})", "", R"({"code":0})"},
      {200, R"({"timestamps":[1],"values":[[2]]})", "", R"({"timestamps":[1],"values":[[2]]})"},
      {200, R"({"code":507,"message":"x"})", "IoTDB error code=507: x", ""},
      {200, R"({"code":700.0,"message":"","desc":"bad sql"})", "IoTDB error code=700: bad sql", ""},
      {200, R"({"code":"700","message":"text codes are not checked"})", "", R"({"code":"700","message":"text codes are not checked"})"},
      {500, R"({"code":500})", R"(IoTDB HTTP 500: {"code":500})", ""},
      {401, "", "IoTDB HTTP 401: ", ""},
      {200, "[1]", "IoTDB 响应解析失败: not a JSON object, body=[1]", ""},
  };
  for (const auto& c : cases) {
    // The status and body are wrapped as {"answer":{...}} before control(), which sets the reply
    // the next request receives.
    boost::json::object canned{{"status", c.status}, {"body", c.body}};
    fake.control(boost::json::serialize(boost::json::object{{"answer", canned}}));
    auto r = iotdb.nonQuery("SHOW VERSION");
    EXPECT_EQ(r.error, c.error) << c.body;
    // The value is compared only on success; the array body [1] fails with the parse prefix
    // although its status is 200.
    if (r.ok()) EXPECT_EQ(boost::json::serialize(r.value), c.value) << c.body;
  }
  fake.control(R"({"answer":{"status":200,"body":"{not json"}})");
  // rfind(prefix, 0) == 0 is a starts-with test; the parser's own message between the prefix and
  // ", body=" is not pinned, so only the two ends are checked.
  EXPECT_EQ(iotdb.nonQuery("x").error.rfind("IoTDB 响应解析失败: ", 0), 0u);
  EXPECT_NE(iotdb.nonQuery("x").error.find(", body={not json"), std::string::npos);
}

TEST(IoTDBClient, CredentialsQuotingAndTheFlag) {
  ct::IoTDBFake fake;
  service::IoTDBService wrong(fake.url(), "root", "nope");
  // A wrong password comes back from Init as the HTTP 401 text and leaves IsAvailable false.
  EXPECT_EQ(wrong.Init().rfind("IoTDB HTTP 401: ", 0), 0u);
  EXPECT_FALSE(wrong.IsAvailable());

  service::IoTDBService iotdb(fake.url(), "root", "kvzt");
  EXPECT_EQ(iotdb.Init(), "");
  // The second Init, finding the database already present, must still return "".
  EXPECT_EQ(iotdb.Init(), "") << "an existing database counts as success";
  EXPECT_TRUE(iotdb.IsAvailable());
  // pathSegment wraps a name in backticks and doubles any backtick inside it, so a`b becomes
  // `a``b`; timeseriesPath applies it to both device and metric.
  EXPECT_EQ(service::IoTDBService::pathSegment("a`b"), "`a``b`");
  EXPECT_EQ(iotdb.timeseriesPath("dev1", "temperature"), "root.tavo.telemetry.`dev1`.`temperature`");
  // An empty device key or metric returns false without touching the availability flag.
  EXPECT_FALSE(iotdb.InsertTelemetry("", "t", 1, util::Time::now()));
  EXPECT_FALSE(iotdb.InsertTelemetry("d", "", 1, util::Time::now()));
  EXPECT_TRUE(iotdb.IsAvailable()) << "an empty key or metric leaves the flag alone";
  // 1735689600123456 microseconds becomes 1735689600123 in the statement: the last three digits
  // are dropped, giving milliseconds.
  EXPECT_TRUE(iotdb.InsertTelemetry("d", "t", 1, util::Time::fromUnixMicros(1735689600123456)));
  auto state = boost::json::parse(fake.state()).as_object();
  EXPECT_EQ(state.at("statements").as_array().back(), "INSERT INTO root.tavo.telemetry.`d`(timestamp, `t`) VALUES(1735689600123, 1)");

  // A failed write clears the flag until a probe succeeds.
  fake.control(R"({"fail":"code507","failOn":"insert"})");
  EXPECT_FALSE(iotdb.InsertTelemetry("d", "t", 2, util::Time::now()));
  EXPECT_FALSE(iotdb.IsAvailable());
  // While the flag is down a further insert also returns false.
  EXPECT_FALSE(iotdb.InsertTelemetry("d", "t", 3, util::Time::now()));
  fake.control(R"({"fail":"http500","failOn":"any"})");
  // A probe answered with HTTP 500 keeps the flag down. Once the failure mode is cleared with
  // null, the probe succeeds and inserts work again.
  EXPECT_FALSE(iotdb.probe());
  fake.control(R"({"fail":null})");
  EXPECT_TRUE(iotdb.probe());
  EXPECT_TRUE(iotdb.InsertTelemetry("d", "t", 4, util::Time::now()));
}
