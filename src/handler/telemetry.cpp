// Readings for charts: raw history, the newest value per metric, the list of
// a device's metrics and averages per time bucket. IoTDB answers while it is
// in use; PostgreSQL holds whatever did not go there, and answers otherwise.
#include "handler/telemetry.h"

#include <atomic>
#include <boost/json.hpp>
#include <map>

#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"
#include "util/format.h"

namespace cocoon::handler {

namespace {
using model::Telemetry;
// Error text used by each telemetry read that fails in PostgreSQL.
constexpr const char* kReadFailed = "查询失败";

// A positive decimal count, else the default.
std::int64_t positiveOr(const http::Request& req, std::string_view key, std::int64_t def) {
  std::int64_t n = 0;
  auto text = req.query(key);
  // A key that is missing, is not a decimal integer, or is zero or negative gives the default. For
  // example, limit=0 or limit=abc on /telemetry yields 2000.
  if (!text || !util::parseInt64(*text, n) || n <= 0) return def;
  return n;
}

// RFC 3339 text; empty or unreadable gives the zero time.
util::Time timeOrZero(std::string_view text) {
  util::Time t;
  // Returns a fresh zero time rather than t, so a half-parsed value never escapes.
  if (text.empty() || !util::parseRFC3339(text, t)) return util::Time{};
  return t;
}

// A bucket start and the average reading in it, or one raw reading.
struct BucketResult {
  // Filled from an IoTDB-free bucket query, or from a raw Telemetry row when no buckets come back.
  util::Time Time;
  double Value = 0;
};
void appendJson(std::string& out, const BucketResult& r) {
  util::JsonWriter w(out);
  w.beginObject();
  w.key("time").string(util::formatRFC3339(r.Time));
  w.key("value").number(r.Value);
  w.endObject();
}

// Builds a JSON array by hand. An empty vector gives "[]", and commas go only between items.
template <class Row>
std::string jsonArray(const std::vector<Row>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ",";
    // Telemetry rows use the model serializer; every other row type goes through appendJson.
    if constexpr (std::is_same_v<Row, Telemetry>) {
      out += model::toJson(rows[i]);
    } else {
      appendJson(out, rows[i]);
    }
  }
  return out + "]";
}

void listTelemetry(database::Database& db, service::IoTDBService& iotdb, http::Context& c) {
  std::string deviceKey = c.req.queryOr("deviceKey", ""), metric = c.req.queryOr("metric", "");
  std::string from = c.req.queryOr("from", ""), to = c.req.queryOr("to", "");
  std::int64_t limit = positiveOr(c.req, "limit", 2000);
  // IoTDB is tried only when both deviceKey and metric are given. Any other filter set goes
  // straight to PostgreSQL.
  if (iotdb.IsAvailable() && !deviceKey.empty() && !metric.empty()) {
    // An absent "to" means now. An unreadable one becomes the zero time, which gives a range
    // ending at the epoch.
    util::Time end = to.empty() ? util::Time::now() : timeOrZero(to);
    std::vector<service::HistoryRow> rows;
    // An empty returned string means success. On an IoTDB error the request falls through to the
    // PostgreSQL query below.
    if (iotdb.QueryHistory(deviceKey, metric, timeOrZero(from), end, limit, rows).empty()) {
      // An empty IoTDB result is sent as JSON null, while the PostgreSQL path sends "[]" for no
      // rows.
      c.json(200, rows.empty() ? std::string("null") : jsonArray(rows));
      return;
    }
  }
  std::string where;
  database::Params params;
  // Joins conditions with AND. Each condition's parameter is pushed right after it, so the values
  // line up with the "?" placeholders in order.
  auto add = [&](const char* condition) {
    if (!where.empty()) where += " AND ";
    where += condition;
  };
  if (!deviceKey.empty()) {
    add("device_key = ?");
    params.emplace_back(deviceKey);
  }
  if (!metric.empty()) {
    add("metric = ?");
    params.emplace_back(metric);
  }
  if (!from.empty() || !to.empty()) {
    // The database reads the two texts, so any timestamp form it knows works.
    add("timestamp BETWEEN ? AND ?");
    // A one-sided range is closed with the epoch at the start or the current time at the end.
    params.emplace_back(from.empty() ? std::string("1970-01-01T00:00:00Z") : from);
    params.emplace_back(to.empty() ? util::formatRFC3339(util::Time::now()) : to);
  }
  std::vector<Telemetry> rows;
  // A truthy return is an error and gives 500. limit caps the rows, newest first.
  if (db.Find(rows, where, params, "timestamp DESC", limit)) {
    c.error(500, kReadFailed);
    return;
  }
  c.json(200, jsonArray(rows));
}

void listMetrics(database::Database& db, service::IoTDBService& iotdb, http::Context& c) {
  std::string deviceKey(c.param("deviceKey"));
  if (iotdb.IsAvailable()) {
    std::vector<std::string> names;
    // An IoTDB answer is used only if it succeeded and named at least one metric. Otherwise
    // PostgreSQL's distinct metrics are sent, which may be "[]".
    if (iotdb.ListMetrics(deviceKey, names).empty() && !names.empty()) {
      c.json(200, boost::json::value(boost::json::array(names.begin(), names.end())));
      return;
    }
  }
  database::Rows rows;
  if (db.exec(R"(SELECT DISTINCT "metric" FROM "telemetry" WHERE "device_key" = $1)", {deviceKey}, &rows)) {
    c.error(500, kReadFailed);
    return;
  }
  boost::json::array names;
  for (std::size_t r = 0; r < rows.size(); ++r) names.emplace_back(rows.get(r, 0));
  c.json(200, names);
}

void latestTelemetry(database::Database& db, service::IoTDBService& iotdb, http::Context& c) {
  std::string deviceKey(c.param("deviceKey"));
  database::Rows rows;
  // Built once on first use. DISTINCT ON with ORDER BY metric, timestamp DESC keeps only the
  // newest row of each metric.
  static const std::string sql = "SELECT DISTINCT ON (\"metric\") " + database::detail::selectList<Telemetry>() +
                                 R"( FROM "telemetry" WHERE "device_key" = $1 ORDER BY "metric", "timestamp" DESC)";
  if (db.exec(sql, {deviceKey}, &rows)) {
    c.error(500, kReadFailed);
    return;
  }
  // Keyed by metric, so the answer comes out sorted by metric name whatever order the rows arrive
  // in.
  std::map<std::string, Telemetry> newest;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Telemetry t;
    database::detail::decodeRow(rows, r, t);
    newest[t.Metric] = std::move(t);
  }
  // Readings that went to IoTDB; the newer reading of a metric wins.
  std::vector<service::LatestRow> latest;
  // An IoTDB failure is ignored, and only the PostgreSQL rows are used.
  if (iotdb.IsAvailable() && iotdb.LatestByMetric(deviceKey, latest).empty()) {
    for (const auto& row : latest) {
      auto it = newest.find(row.Metric);
      // On equal timestamps the PostgreSQL row is kept.
      if (it != newest.end() && it->second.Timestamp >= row.TS) continue;
      // IoTDB rows have no database row of their own, so the first field of the built record is
      // left empty.
      newest[row.Metric] = Telemetry{"", deviceKey, row.Metric, row.Value, row.TS};
    }
  }
  // 404 only when neither store has any reading for the device.
  if (newest.empty()) {
    c.error(404, "未找到遥测数据");
    return;
  }
  std::vector<Telemetry> out;
  for (auto& [metric, t] : newest) out.push_back(std::move(t));
  c.json(200, jsonArray(out));
}

// Whether the database lacks time_bucket (no TimescaleDB); looked at again
// every few minutes in case the extension is installed meanwhile.
std::atomic<std::int64_t> noTimeBucketUntil{0};

void historyBucket(database::Database& db, service::IoTDBService& iotdb, http::Context& c) {
  std::string from = c.req.queryOr("from", ""), to = c.req.queryOr("to", "");
  // Both ends are required. An unreadable end still passes here and becomes the zero time.
  if (from.empty() || to.empty()) {
    c.error(400, "from/to required");
    return;
  }
  std::int64_t bucketMin = positiveOr(c.req, "bucketMin", 5);
  util::Time start = timeOrZero(from), end = timeOrZero(to);
  std::string deviceKey(c.param("deviceKey")), metric(c.param("metric"));

  if (iotdb.IsAvailable()) {
    std::vector<service::BucketRow> rows;
    // An empty IoTDB result falls back to PostgreSQL rather than being sent as empty.
    if (iotdb.AggregateByBucket(deviceKey, metric, start, end, bucketMin, rows).empty() && !rows.empty()) {
      c.json(200, jsonArray(rows));
      return;
    }
  }

  // Bound to $1 through $5 in this order. For example, bucketMin=15 gives the interval text "15
  // minutes".
  database::Params params{util::itoa(bucketMin) + " minutes", deviceKey, metric, start, end};
  std::vector<BucketResult> results;
  auto collect = [&](const database::Rows& rows) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      BucketResult b;
      database::detail::decodeValue(rows.get(r, 0), rows.isNull(r, 0), b.Time);
      database::detail::decodeValue(rows.get(r, 1), rows.isNull(r, 1), b.Value);
      results.push_back(b);
    }
  };
  database::Rows rows;
  std::int64_t nowSec = util::Time::now().unixSeconds();
  // Preset to sqlstate 42883, PostgreSQL's undefined-function code, so that skipping the
  // time_bucket query leads straight to the date_bin query.
  database::Error err{database::ErrorKind::Other, "", "42883"};
  // time_bucket is skipped while the cached deadline lies in the future.
  if (noTimeBucketUntil.load() <= nowSec) {
    err = db.exec(R"(SELECT time_bucket($1, "timestamp") AS bucket, AVG("value") AS avg FROM "telemetry" )"
                  R"(WHERE "device_key" = $2 AND "metric" = $3 AND "timestamp" BETWEEN $4 AND $5 GROUP BY 1 ORDER BY 1 ASC)",
                  params, &rows);
    // A missing function is remembered for 300 s. A failure at second 1000 skips time_bucket until
    // second 1300.
    if (err.sqlstate == "42883") noTimeBucketUntil = nowSec + 300;
  }
  // True both when time_bucket was skipped and when it has just failed as undefined.
  if (err.sqlstate == "42883") {
    // The same buckets with the built-in date_bin, aligned to the epoch.
    err = db.exec(R"(SELECT date_bin($1::interval, "timestamp", TIMESTAMPTZ '1970-01-01 00:00:00+00') AS bucket, )"
                  R"(AVG("value") AS avg FROM "telemetry" )"
                  R"(WHERE "device_key" = $2 AND "metric" = $3 AND "timestamp" BETWEEN $4 AND $5 GROUP BY 1 ORDER BY 1 ASC)",
                  params, &rows);
  }
  // Any other error leaves results empty, which leads to the raw fallback below.
  if (!err) collect(rows);
  if (results.empty()) {
    // Raw readings of the range, neither averaged nor bucketed.
    std::vector<Telemetry> raw;
    // At most 500 raw readings, oldest first. An error here is the only one this handler reports.
    if (db.Find(raw, "device_key = ? AND metric = ? AND timestamp BETWEEN ? AND ?",
                {deviceKey, metric, start, end}, "timestamp ASC", 500)) {
      c.error(500, kReadFailed);
      return;
    }
    for (const auto& t : raw) results.push_back({t.Timestamp, t.Value});
  }
  // null when neither buckets nor raw readings exist.
  c.json(200, results.empty() ? std::string("null") : jsonArray(results));
}

}  // namespace

void RegisterTelemetryRoutes(http::RouteGroup& group, database::Database& db, service::IoTDBService& iotdb) {
  auto read = middleware::RequirePermission(db, model::perm::DeviceRead);
  // Adapts the three-argument handlers. db and iotdb are captured by reference, so both must
  // outlive the registered routes.
  auto route = [&](void (*fn)(database::Database&, service::IoTDBService&, http::Context&)) {
    return http::Handler([&db, &iotdb, fn](http::Context& c) { fn(db, iotdb, c); });
  };
  // These routes are synchronous and pass no Exec option.
  group.GET("/telemetry", {read, route(listTelemetry)});
  group.GET("/telemetry/:deviceKey/metrics", {read, route(listMetrics)});
  group.GET("/telemetry/:deviceKey/latest", {read, route(latestTelemetry)});
  group.GET("/telemetry/:deviceKey/:metric/history", {read, route(historyBucket)});
}

}  // namespace cocoon::handler
