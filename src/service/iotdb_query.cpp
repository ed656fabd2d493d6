// Reads from IoTDB: raw history, the list of a device's series, bucketed
// aggregates and the newest reading per metric, and the readers of the two
// answer forms.
#include <boost/json.hpp>

#include "service/events.h"
#include "service/iotdb.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"

namespace cocoon::service {

namespace {

// Error text each reader returns, without querying, while IsAvailable is false.
constexpr const char* kUnavailable = "IoTDB unavailable";

// Returns nullptr both when the key is missing and when its value is not an array, so callers test
// a single pointer.
const boost::json::array* arrayMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? &it->value().get_array() : nullptr;
}

// A missing column, a short column, or a cell that readingValue yields nothing for all give 0, so
// a bucket still produces a row.
double cellOrZero(const boost::json::array* column, std::size_t i) {
  if (!column || i >= column->size()) return 0;
  return readingValue((*column)[i]).value_or(0);
}

// The last node of a series path without its back-ticks.
std::string lastNode(std::string_view path) {
  // For example, root.tavo.telemetry.`d1`.`temp` yields `temp`, and then temp once the outer
  // back-ticks are stripped; a path with no dot is taken whole.
  std::string name(path.substr(path.rfind('.') == std::string_view::npos ? 0 : path.rfind('.') + 1));
  while (!name.empty() && name.front() == '`') name.erase(name.begin());
  while (!name.empty() && name.back() == '`') name.pop_back();
  return name;
}

}  // namespace

// Writes {"ts": ..., "value": ...} with the time in RFC 3339 form.
void appendJson(std::string& out, const HistoryRow& r) {
  util::JsonWriter w(out);
  w.beginObject();
  w.key("ts").string(util::formatRFC3339(r.TS));
  w.key("value").number(r.Value);
  w.endObject();
}

void appendJson(std::string& out, const BucketRow& r) {
  util::JsonWriter w(out);
  w.beginObject();
  w.key("bucket").string(util::formatRFC3339(r.Bucket));
  w.key("avg").number(r.Avg);
  w.key("min").number(r.Min);
  w.key("max").number(r.Max);
  w.endObject();
}

util::Time toTime(const boost::json::value& cell) {
  // Milliseconds are scaled to the microseconds util::Time takes; for example, 1500 ms becomes
  // 1500000 µs.
  auto fromMillis = [](std::int64_t ms) { return util::Time::fromUnixMicros(ms * 1000); };
  if (cell.is_int64()) return fromMillis(cell.get_int64());
  if (cell.is_uint64()) return fromMillis(static_cast<std::int64_t>(cell.get_uint64()));
  if (cell.is_double()) {
    double d = cell.get_double();
    // A non-finite double, or one beyond ±9e15, falls back to now; the bound keeps ms*1000 within
    // int64 (9e18 < about 9.22e18).
    if (std::isfinite(d) && std::fabs(d) < 9e15) return fromMillis(static_cast<std::int64_t>(d));
    return util::Time::now();
  }
  if (cell.is_string()) {
    std::string_view s = cell.get_string();
    std::int64_t ms = 0;
    // Decimal text uses the same ±9e15 bound, then falls through to the RFC 3339 attempt.
    if (util::parseInt64(s, ms) && ms > -9000000000000000LL && ms < 9000000000000000LL) return fromMillis(ms);
    util::Time t;
    // Parsed RFC 3339 times are converted to local time.
    if (util::parseRFC3339(s, t)) return t.local();
  }
  // Any other cell, such as null, a bool or unparsable text, becomes the current time instead of
  // dropping the row.
  return util::Time::now();
}

std::vector<HistoryRow> parseHistoryRows(const boost::json::object& answer) {
  std::vector<HistoryRow> rows;
  const auto* timestamps = arrayMember(answer, "timestamps");
  const auto* values = arrayMember(answer, "values");
  // In the column form only the first values column is read, and rows stop at the shorter of the
  // timestamp list and that column.
  if (timestamps && values && !values->empty() && (*values)[0].is_array()) {
    const auto& column = (*values)[0].get_array();
    for (std::size_t i = 0; i < timestamps->size() && i < column.size(); ++i) {
      // Cells for which readingValue yields nothing are dropped rather than stored as 0.
      if (auto v = readingValue(column[i])) rows.push_back({toTime((*timestamps)[i]), *v});
    }
    return rows;
  }
  // In the row form each row is [time, value]; non-array rows and rows shorter than two cells are
  // skipped.
  if (const auto* data = arrayMember(answer, "data")) {
    for (const auto& row : *data) {
      const auto* r = row.if_array();
      if (!r || r->size() < 2) continue;
      if (auto v = readingValue((*r)[1])) rows.push_back({toTime((*r)[0]), *v});
    }
  }
  return rows;
}

std::vector<BucketRow> parseAggregateRows(const boost::json::object& answer) {
  std::vector<BucketRow> rows;
  const auto* timestamps = arrayMember(answer, "timestamps");
  const auto* values = arrayMember(answer, "values");
  // Expects avg, min and max columns in the order the SELECT lists them. Every timestamp yields a
  // row, and missing cells become 0 through cellOrZero.
  if (timestamps && values && values->size() >= 3) {
    const auto* avg = (*values)[0].if_array();
    const auto* min = (*values)[1].if_array();
    const auto* max = (*values)[2].if_array();
    for (std::size_t i = 0; i < timestamps->size(); ++i) {
      rows.push_back({toTime((*timestamps)[i]), cellOrZero(avg, i), cellOrZero(min, i), cellOrZero(max, i)});
    }
    return rows;
  }
  if (const auto* data = arrayMember(answer, "data")) {
    for (const auto& row : *data) {
      const auto* r = row.if_array();
      // Row form rows must be [time, avg, min, max]; shorter ones are skipped.
      if (!r || r->size() < 4) continue;
      rows.push_back({toTime((*r)[0]), readingValue((*r)[1]).value_or(0), readingValue((*r)[2]).value_or(0),
                      readingValue((*r)[3]).value_or(0)});
    }
  }
  return rows;
}

// Scans every string cell of every row instead of a fixed column, and keeps only cells that start
// with prefix. For example, with prefix root.tavo.telemetry., root.tavo.telemetry.`d1`.`temp`
// yields temp.
std::vector<std::string> extractMetrics(const boost::json::object& answer, const std::string& prefix) {
  std::vector<std::string> names;
  const auto* data = arrayMember(answer, "data");
  if (!data) return names;
  for (const auto& row : *data) {
    const auto* r = row.if_array();
    if (!r) continue;
    for (const auto& cell : *r) {
      if (!cell.is_string() || !cell.get_string().starts_with(prefix)) continue;
      std::string name = lastNode(cell.get_string());
      // Duplicates are removed with a linear search, keeping names in first-seen order.
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

// The answer of SELECT LAST: per row the time, the series path and its value.
std::vector<LatestRow> parseLatestRows(const boost::json::object& answer) {
  std::vector<LatestRow> rows;
  // Shared by both answer forms. A row is dropped when its series is not text or readingValue
  // yields nothing for its value.
  auto add = [&](const boost::json::value& ts, const boost::json::value& series, const boost::json::value& value) {
    if (!series.is_string()) return;
    if (auto v = readingValue(value)) rows.push_back({lastNode(series.get_string()), *v, toTime(ts)});
  };
  const auto* timestamps = arrayMember(answer, "timestamps");
  const auto* values = arrayMember(answer, "values");
  // In the column form values[0] holds series paths and values[1] their readings, read to the
  // shortest of the three arrays.
  if (timestamps && values && values->size() >= 2 && (*values)[0].is_array() && (*values)[1].is_array()) {
    const auto& series = (*values)[0].get_array();
    const auto& value = (*values)[1].get_array();
    for (std::size_t i = 0; i < timestamps->size() && i < series.size() && i < value.size(); ++i) {
      add((*timestamps)[i], series[i], value[i]);
    }
    return rows;
  }
  if (const auto* data = arrayMember(answer, "data")) {
    for (const auto& row : *data) {
      const auto* r = row.if_array();
      if (r && r->size() >= 3) add((*r)[0], (*r)[1], (*r)[2]);
    }
  }
  return rows;
}

std::string IoTDBService::QueryHistory(const std::string& deviceKey, const std::string& metric, const util::Time& from,
                                       const util::Time& to, std::int64_t limit, std::vector<HistoryRow>& rows) {
  rows.clear();
  if (!IsAvailable()) return kUnavailable;
  // Clamped the same way as query(), so the SQL LIMIT and row_limit agree.
  std::int64_t n = limit >= 1 && limit <= 2000 ? limit : 2000;
  // Both from and to are inclusive, and ORDER BY TIME DESC returns the newest reading first.
  std::string sql = "SELECT " + pathSegment(metric) + " FROM " + devicePath(deviceKey) +
                    " WHERE time >= " + util::itoa(from.unixMillis()) + " AND time <= " + util::itoa(to.unixMillis()) +
                    " ORDER BY TIME DESC LIMIT " + util::itoa(n);
  JsonAnswer r = query(sql, static_cast<int>(n));
  if (!r.ok()) return r.error;
  rows = parseHistoryRows(r.value);
  return {};
}

std::string IoTDBService::ListMetrics(const std::string& deviceKey, std::vector<std::string>& metrics) {
  metrics.clear();
  if (!IsAvailable()) return kUnavailable;
  // The 2000-row limit also caps how many series names can be listed.
  JsonAnswer r = query("SHOW TIMESERIES " + devicePath(deviceKey) + ".*", 2000);
  if (!r.ok()) return r.error;
  // Only cells under database_ + ".telemetry." become metric names.
  metrics = extractMetrics(r.value, database_ + ".telemetry.");
  return {};
}

std::string IoTDBService::AggregateByBucket(const std::string& deviceKey, const std::string& metric,
                                            const util::Time& from, const util::Time& to, std::int64_t minutesBucket,
                                            std::vector<BucketRow>& rows) {
  rows.clear();
  if (!IsAvailable()) return kUnavailable;
  // For example, 0 or -3 gives 5-minute buckets, while 15 gives "GROUP BY ([f, t), 15m)".
  std::int64_t b = minutesBucket > 0 ? minutesBucket : 5;
  std::string m = pathSegment(metric);
  std::string f = util::itoa(from.unixMillis()), t = util::itoa(to.unixMillis());
  // The WHERE range and the GROUP BY range are both half-open on the same millisecond bounds, so
  // the last bucket ends before to.
  std::string sql = "SELECT AVG(" + m + "), MIN(" + m + "), MAX(" + m + ") FROM " + devicePath(deviceKey) +
                    " WHERE time >= " + f + " AND time < " + t + " GROUP BY ([" + f + ", " + t + "), " + util::itoa(b) +
                    "m)";
  JsonAnswer r = query(sql, 2000);
  // Query errors are logged and swallowed: the caller gets no error and an empty rows vector.
  if (!r.ok()) {
    log::Warn("IoTDB aggregate 失败", {{"err", r.error}});
    return {};
  }
  rows = parseAggregateRows(r.value);
  return {};
}

std::string IoTDBService::LatestByMetric(const std::string& deviceKey, std::vector<LatestRow>& rows) {
  rows.clear();
  if (!IsAvailable()) return kUnavailable;
  // SELECT LAST * answers with one row per series, holding its newest time and value.
  JsonAnswer r = query("SELECT LAST * FROM " + devicePath(deviceKey), 2000);
  if (!r.ok()) return r.error;
  rows = parseLatestRows(r.value);
  return {};
}

}  // namespace cocoon::service
