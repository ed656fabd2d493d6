// Settings, read once from the environment at start-up and read-only after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cocoon::config {

struct Config {
  std::string PG;
  std::string Redis;
  std::string JWTSecret;
  std::string JWTExpiresIn;
  std::string MQTT;
  std::string IoTDBURL;
  std::string S3Endpoint;
  std::string S3AccessKey;
  std::string S3SecretKey;
  std::string S3Bucket;
  std::string S3Region;
  std::string WVPAPIBase;
  std::string WVPUsername;
  std::string WVPPassword;
  std::string ZLMAPIBase;
  std::string ZLMSecret;
  std::string RecorderAPIBase;
  std::string InternalAPIKey;
  std::int64_t Port = 0;
  std::string DefaultAdminUsername;
  std::string DefaultAdminPassword;
  std::string DefaultAdminEmail;
  std::string IoTDBUser;
  std::string IoTDBPassword;

  // Deployment settings of this server beyond the list above.
  std::string TrustedProxies;      // comma-separated addresses or CIDR ranges
  std::int64_t IOThreads = 0;      // 0: one per core
  std::int64_t WorkerThreads = 0;  // 0: the default pool size
  std::int64_t DBPoolSize = 0;     // 0: the default pool size
  std::int64_t MaxBodyBytes = 0;   // 0: the default request body bound
  std::string MQTTClientID;        // MQTT client identifier; unique per server on one broker
  std::int64_t MQTTQueueSize = 0;  // 0: the default bound of received messages awaiting handling
  std::int64_t OfflineTimeoutSeconds = 0;        // 0: 300, silence after which a device is offline
  std::int64_t OfflineCheckIntervalSeconds = 0;  // 0: 60, period of the offline checker
  std::int64_t IoTDBProbeIntervalSeconds = 0;    // 0: 60, period of the IoTDB probe after a failure
  std::string ZLMInternalHost;     // the media server's host name inside its own network
  std::string ZLMPublicHost;       // where the server and browsers reach it; default: ZLM_API_BASE's host
  std::int64_t WSPingIntervalSeconds = 0;        // 0: 30, period of the WebSocket pings
  std::int64_t WSPongTimeoutSeconds = 0;         // 0: 90, silence after which a WebSocket is closed
  // Connection limits, durations in nanoseconds.
  std::int64_t HTTPHeaderTimeout = 0;
  std::int64_t HTTPIdleTimeout = 0;
  std::int64_t MaxConnections = 0;
};

// The environment as Load sees it; tests substitute their own.
using Lookup = std::optional<std::string> (*)(const char* key, void* ctx);

struct [[nodiscard]] LoadResult {
  Config config;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

LoadResult Load();
LoadResult Load(Lookup lookup, void* ctx);

}  // namespace cocoon::config
