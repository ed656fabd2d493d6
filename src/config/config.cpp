#include "config/config.h"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "util/format.h"
#include "util/strings.h"

namespace cocoon::config {
namespace {

std::optional<std::string> fromEnvironment(const char* key, void*) {
  const char* v = std::getenv(key);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

class Reader {
 public:
  Reader(Lookup lookup, void* ctx) : lookup_(lookup), ctx_(ctx) {}

  // Present (even empty) wins over the default; only absence takes it.
  std::string text(const char* key, const char* def) {
    auto v = lookup_(key, ctx_);
    return v ? *v : std::string(def);
  }

  std::int64_t int32(const char* key, const char* def) {
    std::string v = text(key, def);
    if (v.empty()) return 0;
    std::int64_t out = 0;
    if (!util::parseInt32(v, out)) {
      fail(key, v);
      return 0;
    }
    return out;
  }

  // Tuning knobs: absent or empty means "use the built-in default" (0).
  std::int64_t count(const char* key) {
    auto v = lookup_(key, ctx_);
    if (!v || v->empty()) return 0;
    std::int64_t out = 0;
    if (!util::parseInt32(*v, out) || out < 0) {
      fail(key, *v);
      return 0;
    }
    return out;
  }

  // A positive duration text ("20s", "1m30s", "500ms").
  std::int64_t duration(const char* key, const char* def) {
    std::string v = text(key, def);
    std::int64_t out = 0;
    if (!util::parseDuration(util::trimSpace(v), out) || out <= 0) {
      fail(key, v, "must be a positive duration such as 20s, 1m30s or 500ms");
      return 0;
    }
    return out;
  }

  // A positive count with a default.
  std::int64_t positive(const char* key, const char* def) {
    std::string v = text(key, def);
    std::int64_t out = 0;
    if (!util::parseInt32(v, out) || out <= 0) {
      fail(key, v, "must be a positive base-10 integer in the 32-bit range");
      return 0;
    }
    return out;
  }

  std::string errors() const { return errors_; }

 private:
  void fail(const char* key, const std::string& value,
            const char* rule = "must be a base-10 integer in the 32-bit range") {
    if (!errors_.empty()) errors_ += ". ";
    errors_ += key;
    errors_ += ": invalid value \"" + value + "\": " + rule;
  }

  Lookup lookup_;
  void* ctx_;
  std::string errors_;
};

}  // namespace

LoadResult Load() { return Load(fromEnvironment, nullptr); }

LoadResult Load(Lookup lookup, void* ctx) {
  Reader r(lookup, ctx);
  LoadResult res;
  Config& c = res.config;
  c.PG = r.text("PG", "postgresql://postgres:zob@127.0.0.1:5432/tavo");
  c.Redis = r.text("REDIS", "redis://:zob@127.0.0.1:6379");
  c.JWTSecret = r.text("JWT_SECRET", "dev-jwt-key-replace-at-setup");
  c.JWTExpiresIn = r.text("JWT_EXPIRES_IN", "2h");
  c.MQTT = r.text("MQTT", "mqtt://edge:zob@127.0.0.1:1883");
  c.IoTDBURL = r.text("IOTDB_URL", "http://127.0.0.1:18081");
  c.S3Endpoint = r.text("S3_ENDPOINT", "http://127.0.0.1:7480");
  c.S3AccessKey = r.text("S3_ACCESS_KEY", "vmrq-svc");
  c.S3SecretKey = r.text("S3_SECRET_KEY", "Qorp-Lin-Vaultx-8417?");
  c.S3Bucket = r.text("S3_BUCKET", "tavo-video-events");
  c.S3Region = r.text("S3_REGION", "us-east-1");
  c.WVPAPIBase = r.text("WVP_API_BASE", "http://127.0.0.1:18978");
  c.WVPUsername = r.text("WVP_USERNAME", "admin");
  c.WVPPassword = r.text("WVP_PASSWORD", "vexor");
  c.ZLMAPIBase = r.text("ZLM_API_BASE", "http://127.0.0.1:8081");
  c.ZLMSecret = r.text("ZLM_SECRET", "Kp3wQz8RmT1vXc6NbY0dLf5HsJ2gAe7U");
  c.RecorderAPIBase = r.text("RECORDER_API_BASE", "http://127.0.0.1:9090");
  c.InternalAPIKey = r.text("INTERNAL_API_KEY", "qvx-relay-key-5813");
  c.Port = r.int32("PORT", "3000");
  c.DefaultAdminUsername = r.text("DEFAULT_ADMIN_USERNAME", "admin");
  c.DefaultAdminPassword = r.text("DEFAULT_ADMIN_PASSWORD", "mave@406");
  c.DefaultAdminEmail = r.text("DEFAULT_ADMIN_EMAIL", "admin@localhost");
  c.IoTDBUser = r.text("IOTDB_USER", "root");
  c.IoTDBPassword = r.text("IOTDB_PASSWORD", "kvzt");

  c.TrustedProxies = r.text("TRUSTED_PROXIES", "");
  c.IOThreads = r.count("IO_THREADS");
  c.WorkerThreads = r.count("WORKER_THREADS");
  c.DBPoolSize = r.count("DB_POOL_SIZE");
  c.MaxBodyBytes = r.count("MAX_BODY_BYTES");
  c.MQTTClientID = r.text("MQTT_CLIENT_ID", "cocoon-server");
  c.MQTTQueueSize = r.count("MQTT_QUEUE_SIZE");
  c.OfflineTimeoutSeconds = r.count("DEVICE_OFFLINE_TIMEOUT");
  c.OfflineCheckIntervalSeconds = r.count("DEVICE_OFFLINE_CHECK_INTERVAL");
  c.IoTDBProbeIntervalSeconds = r.count("IOTDB_PROBE_INTERVAL");
  c.ZLMInternalHost = r.text("ZLM_INTERNAL_HOST", "zlmediakit");
  auto zlm = boost::urls::parse_uri(c.ZLMAPIBase);
  c.ZLMPublicHost = r.text("ZLM_PUBLIC_HOST", zlm ? std::string(zlm->encoded_host()).c_str() : "");
  c.WSPingIntervalSeconds = r.count("WS_PING_INTERVAL");
  c.WSPongTimeoutSeconds = r.count("WS_PONG_TIMEOUT");
  c.HTTPHeaderTimeout = r.duration("HTTP_HEADER_TIMEOUT", "20s");
  c.HTTPIdleTimeout = r.duration("HTTP_IDLE_TIMEOUT", "60s");
  c.MaxConnections = r.positive("MAX_CONNECTIONS", "10000");

  res.error = r.errors();
  return res;
}

}  // namespace cocoon::config
