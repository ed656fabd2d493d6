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

#include "service/http_client.h"
#include "util/time.h"

namespace cocoon::util {
class Runtime;
}

namespace cocoon::service {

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

// The URL with every trailing "/" removed.
std::string trimTrailingSlashes(std::string url);

}  // namespace cocoon::service
