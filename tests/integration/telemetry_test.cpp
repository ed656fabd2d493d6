// The telemetry query routes on both stores: PostgreSQL (IoTDB unreachable)
// and the IoTDB fake, with the limits, bucket sizes and the bucket paths
// (IoTDB, time_bucket, date_bin, raw rows).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "integration/api.h"
#include "support/peers.h"

namespace ct = cocoon::testing;
namespace json = boost::json;

namespace {

class TelemetryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> s{{"IOTDB_URL", iotdbURL()}, {"MQTT", "mqtt://127.0.0.1:1"}, {"REDIS", "none"}};
    server = std::make_unique<ct::RunningServer>(s);
    ASSERT_TRUE(server->ready) << server->process->err();
    admin = ct::login(server->port, "admin", "mave@406").access;
  }
  virtual std::string iotdbURL() { return "http://127.0.0.1:1"; }
  ct::ApiResponse get(const std::string& path) { return ct::call(server->port, "GET", path, admin); }
  void sql(const std::string& q) { server->database->exec(q); }
  std::size_t count(const std::string& path) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.json.is_array() ? r.json.as_array().size() : 0;
  }
  std::unique_ptr<ct::RunningServer> server;
  std::string admin;
};

}  // namespace

TEST_F(TelemetryRoutes, PostgreSQLList) {
  sql("INSERT INTO telemetry (device_key, metric, value, timestamp) "
      "SELECT 'k', 'temperature', g, TIMESTAMPTZ '2025-01-01 00:00:00Z' + g * interval '1 second' FROM generate_series(1, 2005) g");
  sql("INSERT INTO telemetry (device_key, metric, value, timestamp) VALUES "
      "('k', 'humidity', 61.5, '2025-01-01 00:00:00Z'), ('other', 'temperature', 9, '2025-02-01 00:00:00Z')");
  struct Case {
    const char* query;
    std::size_t rows;
  } cases[] = {
      {"", 2000},
      {"?limit=abc", 2000},
      {"?limit=0", 2000},
      {"?limit=-4", 2000},
      {"?limit=5000", 2007},
      {"?deviceKey=k&metric=temperature&limit=5000", 2005},
      {"?deviceKey=k", 2000},
      {"?metric=humidity", 1},
      {"?deviceKey=k&from=2025-01-01T00:30:00Z", 206},
      {"?from=2025-01-01T00:00:00Z&to=2025-01-01T00:00:10Z", 11},
      {"?from=2025-01-01%2008:30:00%2B08", 207},
      {"?to=2025-01-01T00:00:00Z", 1},
      {"?deviceKey=nobody", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count(std::string("/api/v1/telemetry") + c.query), c.rows) << c.query;

  auto newest = get("/api/v1/telemetry?deviceKey=k&metric=temperature&limit=2");
  ASSERT_EQ(newest.status, 200);
  const auto& first = newest.json.as_array()[0].as_object();
  EXPECT_EQ(first.at("value"), 2005);
  EXPECT_EQ(first.at("metric"), "temperature");
  EXPECT_TRUE(first.contains("id")) << "PostgreSQL rows are telemetry records";
  EXPECT_EQ(get("/api/v1/telemetry?deviceKey=nobody").body, "[]");

  // A time PostgreSQL cannot read fails the query.
  auto bad = get("/api/v1/telemetry?from=garbage");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.error(), "查询失败");
}

TEST_F(TelemetryRoutes, PostgreSQLMetricsAndLatest) {
  sql("INSERT INTO telemetry (device_key, metric, value, timestamp) VALUES "
      "('k', 'temperature', 20, '2025-01-01 00:00:00Z'), ('k', 'temperature', 21, '2025-01-01 00:05:00Z'), "
      "('k', 'co2', 800, '2025-01-01 00:01:00Z'), ('j', 'lux', 5, '2025-01-01 00:00:00Z')");
  auto metrics = get("/api/v1/telemetry/k/metrics");
  ASSERT_EQ(metrics.status, 200);
  std::set<std::string> names;
  for (const auto& n : metrics.json.as_array()) names.insert(std::string(n.as_string()));
  EXPECT_EQ(names, (std::set<std::string>{"co2", "temperature"}));
  EXPECT_EQ(get("/api/v1/telemetry/none/metrics").body, "[]");

  auto latest = get("/api/v1/telemetry/k/latest");
  ASSERT_EQ(latest.status, 200) << latest.body;
  ASSERT_EQ(latest.json.as_array().size(), 2u);
  EXPECT_EQ(latest.json.as_array()[0].at("metric"), "co2");
  EXPECT_EQ(latest.json.as_array()[1].at("value"), 21);
  auto none = get("/api/v1/telemetry/none/latest");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "未找到遥测数据");
}

TEST_F(TelemetryRoutes, PostgreSQLBuckets) {
  // Readings every minute from 00:00 to 00:19, values 0..19.
  sql("INSERT INTO telemetry (device_key, metric, value, timestamp) SELECT 'k', 't', g, "
      "TIMESTAMPTZ '2025-01-01 00:00:00Z' + g * interval '1 minute' FROM generate_series(0, 19) g");
  const std::string range = "from=2025-01-01T00:00:00Z&to=2025-01-01T00:19:59Z";
  auto missing = get("/api/v1/telemetry/k/t/history?from=2025-01-01T00:00:00Z");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.error(), "from/to required");

  // Without TimescaleDB: the built-in date_bin, buckets aligned to the epoch.
  auto five = get("/api/v1/telemetry/k/t/history?" + range + "&bucketMin=-3");
  ASSERT_EQ(five.status, 200) << five.body;
  EXPECT_EQ(json::serialize(five.json),
            R"([{"time":"2025-01-01T00:00:00Z","value":2},{"time":"2025-01-01T00:05:00Z","value":7},)"
            R"({"time":"2025-01-01T00:10:00Z","value":12},{"time":"2025-01-01T00:15:00Z","value":17}])");
  EXPECT_EQ(count("/api/v1/telemetry/k/t/history?" + range + "&bucketMin=10"), 2u);
  EXPECT_EQ(count("/api/v1/telemetry/k/t/history?" + range + "&bucketMin=abc"), 4u);
  EXPECT_EQ(get("/api/v1/telemetry/k/t/history?from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z").body, "null");
  EXPECT_EQ(get("/api/v1/telemetry/k/t/history?from=bad&to=2025-01-01T00:01:00Z").status, 200)
      << "an unreadable time is the zero time";
}

TEST_F(TelemetryRoutes, TimeBucketWhenTheDatabaseHasIt) {
  // A stand-in for TimescaleDB's time_bucket, offset by a minute so that its
  // buckets are told apart from date_bin's.
  sql("CREATE FUNCTION time_bucket(interval, timestamptz) RETURNS timestamptz LANGUAGE sql IMMUTABLE AS "
      "$$ SELECT date_bin($1, $2, TIMESTAMPTZ '1970-01-01 00:01:00Z') $$");
  sql("INSERT INTO telemetry (device_key, metric, value, timestamp) SELECT 'k', 't', g, "
      "TIMESTAMPTZ '2025-01-01 00:00:00Z' + g * interval '1 minute' FROM generate_series(0, 9) g");
  auto r = get("/api/v1/telemetry/k/t/history?from=2025-01-01T00:00:00Z&to=2025-01-01T00:09:59Z&bucketMin=5");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"([{"time":"2024-12-31T23:56:00Z","value":0},{"time":"2025-01-01T00:01:00Z","value":3},)"
            R"({"time":"2025-01-01T00:06:00Z","value":7.5}])");
}

namespace {
class TelemetryFromIoTDB : public TelemetryRoutes {
 protected:
  std::string iotdbURL() override { return fake.url(); }
  void point(const std::string& key, const std::string& metric, long long ms, double v) {
    std::string series = "root.tavo.telemetry.`" + key + "`.`" + metric + "`";
    auto nonQuery = [&](const std::string& stmt) {
      ct::httpRequest(fake.port, "POST", "/rest/v2/nonQuery",
                      {{"Content-Type", "application/json"}, {"Authorization", "Basic cm9vdDprdnp0"}},
                      json::serialize(json::object{{"sql", stmt}}));
    };
    nonQuery("CREATE TIMESERIES " + series + " WITH DATATYPE=DOUBLE, ENCODING=GORILLA, COMPRESSOR=LZ4");
    nonQuery("INSERT INTO root.tavo.telemetry.`" + key + "`(timestamp, `" + metric + "`) VALUES(" + std::to_string(ms) +
             ", " + std::to_string(v) + ")");
  }
  std::string lastStatement() {
    auto s = json::parse(fake.state()).as_object().at("statements").as_array();
    return std::string(s.back().as_string());
  }
  ct::IoTDBFake fake;
};
constexpr long long kJan1 = 1735689600000;  // 2025-01-01T00:00:00Z
}  // namespace

TEST_F(TelemetryFromIoTDB, HistoryMetricsAndBuckets) {
  for (int i = 0; i < 3; ++i) point("k", "t", kJan1 + i * 60000, 10 + i);
  sql("INSERT INTO telemetry (device_key, metric, value, timestamp) VALUES ('k', 'pg_only', 1, now())");
  for (const char* form : {"column", "row"}) {
    SCOPED_TRACE(form);
    fake.control(std::string(R"({"form":")") + form + "\"}");
    auto history = get("/api/v1/telemetry?deviceKey=k&metric=t&limit=5000");
    ASSERT_EQ(history.status, 200);
    EXPECT_EQ(json::serialize(history.json),
              R"([{"ts":"2025-01-01T00:02:00Z","value":12},{"ts":"2025-01-01T00:01:00Z","value":11},)"
              R"({"ts":"2025-01-01T00:00:00Z","value":10}])");
    EXPECT_NE(lastStatement().find("ORDER BY TIME DESC LIMIT 2000"), std::string::npos) << lastStatement();
    EXPECT_EQ(count("/api/v1/telemetry?deviceKey=k&metric=t&limit=2"), 2u);
    EXPECT_NE(lastStatement().find("LIMIT 2"), std::string::npos);
    EXPECT_EQ(get("/api/v1/telemetry?deviceKey=k&metric=none").body, "null");

    // Without a metric the list is PostgreSQL's.
    auto pg = get("/api/v1/telemetry?deviceKey=k");
    ASSERT_EQ(pg.json.as_array().size(), 1u);
    EXPECT_EQ(pg.json.as_array()[0].at("metric"), "pg_only");

    EXPECT_EQ(json::serialize(get("/api/v1/telemetry/k/metrics").json), R"(["t"])");
    EXPECT_EQ(json::serialize(get("/api/v1/telemetry/nobody/metrics").json), "[]");

    // Buckets: empty ones carry zeros.
    auto buckets = get("/api/v1/telemetry/k/t/history?from=2025-01-01T00:00:00Z&to=2025-01-01T00:15:00Z&bucketMin=0");
    ASSERT_EQ(buckets.status, 200);
    EXPECT_EQ(json::serialize(buckets.json),
              R"([{"bucket":"2025-01-01T00:00:00Z","avg":11,"min":10,"max":12},)"
              R"({"bucket":"2025-01-01T00:05:00Z","avg":0,"min":0,"max":0},)"
              R"({"bucket":"2025-01-01T00:10:00Z","avg":0,"min":0,"max":0}])");
    EXPECT_NE(lastStatement().find("GROUP BY ([1735689600000, 1735690500000), 5m)"), std::string::npos) << lastStatement();
  }
  // A failing aggregate falls back to PostgreSQL, which has nothing here.
  fake.control(R"({"fail":"http500","failOn":"query"})");
  EXPECT_EQ(get("/api/v1/telemetry/k/t/history?from=2025-01-01T00:00:00Z&to=2025-01-01T00:15:00Z").body, "null");
  EXPECT_TRUE(server->logAfter("IoTDB aggregate 失败").find("WARN IoTDB aggregate 失败 err=") != std::string::npos);
}

TEST_F(TelemetryFromIoTDB, LatestMergesBothStores) {
  point("k", "b", kJan1 + 60000, 2.5);
  point("k", "c", kJan1, 3);
  sql("INSERT INTO telemetry (device_key, metric, value, timestamp) VALUES "
      "('k', 'a', 1, '2025-01-01 00:00:00Z'), ('k', 'b', 9, '2025-01-01 00:00:30Z')");
  auto r = get("/api/v1/telemetry/k/latest");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& rows = r.json.as_array();
  ASSERT_EQ(rows.size(), 3u) << r.body;
  EXPECT_EQ(rows[0].at("metric"), "a");
  EXPECT_NE(rows[0].at("id"), "");
  EXPECT_EQ(rows[1].at("metric"), "b");
  EXPECT_EQ(rows[1].at("value"), 2.5) << "the newer reading wins";
  EXPECT_EQ(rows[1].at("id"), "");
  EXPECT_EQ(rows[2].at("timestamp"), "2025-01-01T00:00:00Z");
  EXPECT_EQ(get("/api/v1/telemetry/nobody/latest").status, 404);
}
