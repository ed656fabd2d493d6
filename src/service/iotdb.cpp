/*
 * Talks to IoTDB over its REST v2 endpoints through one HttpClient, sending basic auth on every
 * call. request() turns each kind of failure into a JsonAnswer error: transport errors, HTTP
 * statuses of 400 and above, unparsable bodies, and a "code" other than 0 or 200. InsertTelemetry
 * creates each series once per process, caching its path in createdTS_. On any failure it calls
 * markUnavailable, which makes IsAvailable false and sets needsProbe_. The task from
 * EnableRecoveryProbe then hands one probe at a time to the workers, and a successful probe clears
 * the flag.
 */
#include "service/iotdb.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "util/format.h"
#include "util/json.h"
#include "util/log.h"
#include "util/periodic.h"
#include "util/runtime.h"
#include "util/strings.h"
#include "util/unicode.h"

namespace cocoon::service {

namespace {

// Lowercasing lets "Already Exists" and "already exists" both match, and the stem "already exist"
// also covers "already existed".
bool mentionsAlreadyExists(const std::string& err) {
  return util::toLowerUtf8(err).find("already exist") != std::string::npos;
}

// The answer's "code" as the log shows numbers: 700, not 700.0.
std::string codeText(const boost::json::value& code) {
  // int64 and uint64 codes print as exact integers; only a double is handed to formatG.
  if (code.is_int64()) return util::itoa(code.get_int64());
  if (code.is_uint64()) return std::to_string(code.get_uint64());
  return util::formatG(code.get_double());
}

// Gives an empty string both when the key is absent and when its value is not a string, so callers
// can chain fallbacks with empty().
std::string textMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

}  // namespace

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The base URL is trimmed once here because request() appends endpoints that start with "/"; http_
// gets only the overall timeout, so the client's default connect bound and body limit apply.
IoTDBService::IoTDBService(std::string baseURL, std::string user, std::string password, std::string database,
                           std::chrono::milliseconds timeout)
    : baseURL_(trimTrailingSlashes(std::move(baseURL))),
      user_(std::move(user)),
      password_(std::move(password)),
      database_(std::move(database)),
      http_(timeout) {}

JsonAnswer IoTDBService::request(const std::string& method, const std::string& endpoint,
                                 const boost::json::object* body) {
  HttpRequest req;
  req.method = method;
  req.url = baseURL_ + endpoint;
  // Credentials go with every request; no session is kept between calls.
  req.basicAuth = std::make_pair(user_, password_);
  if (body) {
    // Content-Type is set only when there is a body, because the client sends bodies unchanged.
    req.body = util::toJson(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  HttpResponse res = http_.send(req);
  JsonAnswer out;
  // On a transport failure the client's error text is passed through unchanged and value stays
  // empty.
  if (!res.ok()) {
    out.error = res.error;
    return out;
  }
  // The raw body is kept in the message; for example, status 401 gives "IoTDB HTTP 401: <body>".
  if (res.status >= 400) {
    out.error = "IoTDB HTTP " + std::to_string(res.status) + ": " + res.body;
    return out;
  }
  std::string_view trimmed = util::trimSpace(res.body);
  // A 2xx answer that is empty or whitespace counts as success, with the HTTP status copied into
  // "code" (200 gives {"code":200}).
  if (trimmed.empty()) {
    out.value["code"] = res.status;
    return out;
  }
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(trimmed, ec);
  if (ec || !parsed.is_object()) {
    std::string why = ec ? ec.message() : "not a JSON object";
    out.error = "IoTDB 响应解析失败: " + why + ", body=" + std::string(trimmed);
    return out;
  }
  out.value = std::move(parsed.get_object());
  // The REST answer carries its own status in "code". Only 0 and 200 mean success, so an answer
  // can fail even on HTTP 200; an absent or non-numeric code is accepted.
  if (auto it = out.value.find("code"); it != out.value.end() && it->value().is_number()) {
    const auto& code = it->value();
    // Comparing as a double lets 200, an unsigned 200 and 200.0 all pass.
    double n = code.is_double() ? code.get_double() : code.to_number<double>();
    if (n != 0 && n != 200) {
      std::string message = textMember(out.value, "message");
      // Falls back to "desc" when "message" is missing or not a string.
      if (message.empty()) message = textMember(out.value, "desc");
      out.error = "IoTDB error code=" + codeText(code) + ": " + message;
      // The object is emptied on error so callers never read fields from a failed answer.
      out.value = {};
    }
  }
  return out;
}

JsonAnswer IoTDBService::nonQuery(const std::string& sql) {
  boost::json::object body{{"sql", sql}};
  return request("POST", "/rest/v2/nonQuery", &body);
}

JsonAnswer IoTDBService::query(const std::string& sql, int rowLimit) {
  // Any limit outside 1..2000, including 0 and negatives, becomes 2000; for example, 5000 gives
  // 2000 and 10 stays 10.
  if (rowLimit < 1 || rowLimit > 2000) rowLimit = 2000;
  boost::json::object body{{"row_limit", rowLimit}, {"sql", sql}};
  return request("POST", "/rest/v2/query", &body);
}

// For example, a`b becomes `a``b`, so dots and back-ticks inside a key or metric stay within one
// path node.
std::string IoTDBService::pathSegment(std::string_view text) {
  std::string out = "`";
  for (char c : text) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

// For example, database root.tavo and key d1 give root.tavo.telemetry.`d1`.
std::string IoTDBService::devicePath(std::string_view deviceKey) const {
  return database_ + ".telemetry." + pathSegment(deviceKey);
}

std::string IoTDBService::timeseriesPath(std::string_view deviceKey, std::string_view metric) const {
  return devicePath(deviceKey) + "." + pathSegment(metric);
}

std::string IoTDBService::createDatabase() {
  JsonAnswer r = nonQuery("CREATE DATABASE " + database_);
  // "Already exists" counts as success, so Init and probe can run this any number of times.
  if (!r.ok() && !mentionsAlreadyExists(r.error)) return r.error;
  return {};
}

// available_ is written under the exclusive lock because IsAvailable reads it under the shared
// one; the log call runs after unlocking.
std::string IoTDBService::Init() {
  std::string err = createDatabase();
  std::unique_lock lock(mu_);
  available_ = err.empty();
  lock.unlock();
  if (err.empty()) log::Info("IoTDB 连接成功", {{"url", baseURL_}, {"database", database_}});
  return err;
}

bool IoTDBService::IsAvailable() const {
  std::shared_lock lock(mu_);
  // Both flags must be true; available_ starts false, so nothing is written before Init succeeds.
  return enabled_ && available_;
}

// Writes stop at once because IsAvailable now returns false; needsProbe_ lets the periodic task
// start retrying.
void IoTDBService::markUnavailable() {
  std::unique_lock lock(mu_);
  available_ = false;
  needsProbe_ = true;
}

bool IoTDBService::probe() {
  // With no pending probe, this only reports the current state and sends no request.
  if (!needsProbe_) return IsAvailable();
  // A failed probe leaves needsProbe_ set, so the next tick tries again.
  if (!createDatabase().empty()) return false;
  {
    std::unique_lock lock(mu_);
    available_ = true;
    needsProbe_ = false;
  }
  log::Info("IoTDB 已恢复，遥测数据重新写入 IoTDB", {{"url", baseURL_}, {"database", database_}});
  return true;
}

void IoTDBService::EnableRecoveryProbe(util::Runtime& runtime, std::chrono::seconds period) {
  // The periodic callback runs on the I/O thread, so the blocking HTTP probe is posted to the
  // workers.
  util::startPeriodic(runtime.io(), period, [this, &runtime] {
    // exchange(true) keeps at most one probe in flight; a tick that finds probing_ already true
    // does nothing.
    if (!needsProbe_ || probing_.exchange(true)) return;
    boost::asio::post(runtime.workers(), [this] {
      probe();
      // Cleared only after probe returns, so the next tick may start another probe.
      probing_ = false;
    });
  });
}

std::string IoTDBService::ensureTimeseries(const std::string& deviceKey, const std::string& metric) {
  std::string path = timeseriesPath(deviceKey, metric);
  {
    std::lock_guard lock(createdMu_);
    // The lock is released before the network call. Two threads may therefore both send CREATE for
    // a new path, and the already-exists check absorbs the second one.
    if (createdTS_.count(path)) return {};
  }
  JsonAnswer r = nonQuery("CREATE TIMESERIES " + path + " WITH DATATYPE=DOUBLE, ENCODING=GORILLA, COMPRESSOR=LZ4");
  if (!r.ok() && !mentionsAlreadyExists(r.error)) return r.error;
  std::lock_guard lock(createdMu_);
  // The path is recorded even when the series already existed, so later inserts skip the create
  // request.
  createdTS_.insert(std::move(path));
  return {};
}

bool IoTDBService::InsertTelemetry(const std::string& deviceKey, const std::string& metric, double value,
                                   const util::Time& ts) {
  // Returns false without any network call when the store is not in use or either key is empty.
  if (!IsAvailable() || deviceKey.empty() || metric.empty()) return false;
  if (std::string err = ensureTimeseries(deviceKey, metric); !err.empty()) {
    log::Warn("IoTDB ensureTimeseries 失败", {{"deviceKey", deviceKey}, {"metric", metric}, {"err", err}});
    markUnavailable();
    return false;
  }
  // The timestamp is in Unix milliseconds. The metric is quoted as in ensureTimeseries, so the
  // insert targets the series created above.
  std::string sql = "INSERT INTO " + devicePath(deviceKey) + "(timestamp, " + pathSegment(metric) + ") VALUES(" +
                    util::itoa(ts.unixMillis()) + ", " + util::formatG(value) + ")";
  JsonAnswer r = nonQuery(sql);
  if (!r.ok()) {
    log::Warn("IoTDB insert 失败", {{"deviceKey", deviceKey}, {"metric", metric}, {"err", r.error}});
    // Any failed insert takes the store out of use until a probe succeeds.
    markUnavailable();
    return false;
  }
  return true;
}

}  // namespace cocoon::service
