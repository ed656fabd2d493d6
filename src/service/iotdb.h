// The time-series store: IoTDB through its REST service. One series of
// doubles per device and metric under root.tavo.telemetry. Any failure is
// reported to the caller, who falls back to PostgreSQL; after a failed write
// the store is left alone until a periodic probe finds it answering again.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "service/http_client.h"
#include "util/time.h"

namespace cocoon::util {
class Runtime;
}

namespace cocoon::service {

// One raw reading of a series.
struct HistoryRow {
  util::Time TS;
  double Value = 0;
};
// Average, minimum and maximum of one time bucket.
struct BucketRow {
  util::Time Bucket;
  double Avg = 0, Min = 0, Max = 0;
};
// The newest reading of one metric.
struct LatestRow {
  std::string Metric;
  double Value = 0;
  util::Time TS;
};
void appendJson(std::string& out, const HistoryRow& r);
void appendJson(std::string& out, const BucketRow& r);

struct JsonAnswer {
  boost::json::object value;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

class IoTDBService {
 public:
  IoTDBService(std::string baseURL, std::string user, std::string password, std::string database = "root.tavo",
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Creates the database; "already exists" counts as success.
  [[nodiscard]] std::string Init();
  bool IsAvailable() const;
  // True when the reading was stored in IoTDB; false sends it to PostgreSQL.
  bool InsertTelemetry(const std::string& deviceKey, const std::string& metric, double value, const util::Time& ts);

  // Reads; each fails with "IoTDB unavailable" while the store is not in use.
  // Raw readings with from <= time <= to, newest first, at most limit (1 to 2000, else 2000).
  [[nodiscard]] std::string QueryHistory(const std::string& deviceKey, const std::string& metric, const util::Time& from,
                                         const util::Time& to, std::int64_t limit, std::vector<HistoryRow>& rows);
  [[nodiscard]] std::string ListMetrics(const std::string& deviceKey, std::vector<std::string>& metrics);
  // Buckets of minutesBucket minutes (5 when not positive) over from <= time < to.
  // A failing query is logged and gives no rows and no error.
  [[nodiscard]] std::string AggregateByBucket(const std::string& deviceKey, const std::string& metric,
                                              const util::Time& from, const util::Time& to, std::int64_t minutesBucket,
                                              std::vector<BucketRow>& rows);
  // The newest reading of each of the device's metrics.
  [[nodiscard]] std::string LatestByMetric(const std::string& deviceKey, std::vector<LatestRow>& rows);

  // After a write failure, probes the store every period (on the runtime's
  // workers) until it answers, then takes writes again.
  void EnableRecoveryProbe(util::Runtime& runtime, std::chrono::seconds period);
  // One probe now; true when the store is available afterwards.
  bool probe();

  [[nodiscard]] JsonAnswer nonQuery(const std::string& sql);
  [[nodiscard]] JsonAnswer query(const std::string& sql, int rowLimit);
  [[nodiscard]] JsonAnswer request(const std::string& method, const std::string& endpoint,
                                   const boost::json::object* body);

  // `name` quoted as one node of a path: back-ticks around, inner ones doubled.
  static std::string pathSegment(std::string_view text);
  std::string devicePath(std::string_view deviceKey) const;
  std::string timeseriesPath(std::string_view deviceKey, std::string_view metric) const;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& database() const { return database_; }

 private:
  void markUnavailable();
  [[nodiscard]] std::string ensureTimeseries(const std::string& deviceKey, const std::string& metric);
  [[nodiscard]] std::string createDatabase();

  std::string baseURL_;
  std::string user_;
  std::string password_;
  std::string database_;
  mutable std::shared_mutex mu_;
  bool enabled_ = true;
  bool available_ = false;
  std::atomic<bool> needsProbe_{false};
  std::atomic<bool> probing_{false};
  std::mutex createdMu_;
  std::unordered_set<std::string> createdTS_;
  HttpClient http_;
};

// Readers of query answers, in the column form ("timestamps" + "values") or
// the row form ("data").
std::vector<HistoryRow> parseHistoryRows(const boost::json::object& answer);
std::vector<BucketRow> parseAggregateRows(const boost::json::object& answer);
std::vector<std::string> extractMetrics(const boost::json::object& answer, const std::string& prefix);
std::vector<LatestRow> parseLatestRows(const boost::json::object& answer);
// A timestamp cell: epoch milliseconds as a number or decimal text, else
// RFC 3339 text; anything else is the current time.
util::Time toTime(const boost::json::value& cell);

// The URL with every trailing "/" removed.
std::string trimTrailingSlashes(std::string url);

}  // namespace cocoon::service
