// cocoon-server: start-up order and wiring. Only the settings, the database
// and the listener can stop the process; every other peer degrades one feature.
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "database/async.h"
#include "database/init.h"
#include "handler/alarm.h"
#include "handler/alarm_clip.h"
#include "handler/audit.h"
#include "handler/control.h"
#include "handler/device.h"
#include "handler/notification.h"
#include "handler/room.h"
#include "handler/sensor.h"
#include "handler/storage.h"
#include "handler/telemetry.h"
#include "handler/threshold.h"
#include "handler/video_camera.h"
#include "handler/video_clip.h"
#include "handler/video_record.h"
#include "handler/video_stream.h"
#include "handler/auth.h"
#include "handler/health.h"
#include "handler/permission.h"
#include "handler/user.h"
#include "middleware/auth.h"
#include "middleware/ratelimit.h"
#include "middleware/token_blacklist.h"
#include "util/periodic.h"
#include "http/router.h"
#include "http/server.h"
#include "middleware/cors.h"
#include "middleware/logger.h"
#include "middleware/security.h"
#include "service/iotdb.h"
#include "service/mqtt.h"
#include "service/media.h"
#include "service/redis.h"
#include "service/s3.h"
#include "service/transcode.h"
#include "util/format.h"
#include "util/log.h"
#include "util/runtime.h"
#include "ws/hub.h"

using namespace cocoon;

namespace {

// Four blocking handlers per core: enough to overlap database round trips,
// few enough that a 2-core machine does not drown in runnable threads.
std::size_t defaultWorkerThreads() { return 4 * std::max(1u, std::thread::hardware_concurrency()); }

[[noreturn]] void fatal(std::string_view message, std::string_view err) {
  log::Error(message, {{"err", err}});
  log::flush();
  std::_Exit(1);
}

std::int64_t orDefault(std::int64_t v, std::int64_t def) { return v > 0 ? v : def; }

void checkRedis(const config::Config& cfg) {
  auto options = service::parseRedisURL(cfg.Redis);
  if (!options) return;  // not a Redis URL: no check, no record
  std::string err = service::pingRedis(*options);
  if (!err.empty()) {
    log::Warn("Redis 连接失败", {{"err", err}});
  } else {
    log::Info("Redis 连接成功");
  }
}

}  // namespace

int main() {
  // Settings first: a value that cannot be read ends the process before anything starts.
  auto loaded = config::Load();
  if (!loaded.ok()) fatal("配置加载失败", loaded.error);
  const config::Config& cfg = loaded.config;
  http::ServerOptions serverOptions;
  if (std::string err = serverOptions.trustedProxies.parse(cfg.TrustedProxies); !err.empty()) {
    fatal("配置加载失败", err);
  }
  if (cfg.MaxBodyBytes > 0) serverOptions.maxBodyBytes = static_cast<std::size_t>(cfg.MaxBodyBytes);
  serverOptions.headerTimeout = std::chrono::nanoseconds(cfg.HTTPHeaderTimeout);
  serverOptions.idleTimeout = std::chrono::nanoseconds(cfg.HTTPIdleTimeout);
  serverOptions.maxConnections = static_cast<std::size_t>(cfg.MaxConnections);

  std::size_t ioThreads = cfg.IOThreads > 0 ? static_cast<std::size_t>(cfg.IOThreads)
                                            : std::max(1u, std::thread::hardware_concurrency());
  std::size_t workerThreads =
      cfg.WorkerThreads > 0 ? static_cast<std::size_t>(cfg.WorkerThreads) : defaultWorkerThreads();
  util::Runtime runtime(ioThreads, workerThreads);

  // The database: open, migrate, seed; without it the process ends. From here
  // on the one handle is shared.
  std::string dbErr;
  std::unique_ptr<database::Database> db = database::Init(cfg, dbErr);
  if (!db) fatal("数据库连接失败", dbErr);
  // Reads that are one query run on non-blocking connections from the I/O threads.
  database::enableAsync(*db, runtime.io(), std::max<std::size_t>(4, 2 * ioThreads));

  // The time-series store; without it readings go to PostgreSQL.
  service::IoTDBService iotdb(cfg.IoTDBURL, cfg.IoTDBUser, cfg.IoTDBPassword);
  if (std::string err = iotdb.Init(); !err.empty()) {
    log::Warn("IoTDB 初始化失败，将降级使用 PostgreSQL", {{"err", err}});
  }
  iotdb.EnableRecoveryProbe(runtime, std::chrono::seconds(orDefault(cfg.IoTDBProbeIntervalSeconds, 60)));

  // Redis reachability, logged only.
  checkRedis(cfg);

  // The WebSocket hub. It refuses revoked tokens, so the revocation list
  // exists from here on.
  middleware::RevocationList revoked;
  ws::HubOptions hubOptions;
  hubOptions.pingInterval = std::chrono::seconds(orDefault(cfg.WSPingIntervalSeconds, 30));
  hubOptions.pongTimeout = std::chrono::seconds(orDefault(cfg.WSPongTimeoutSeconds, 90));
  ws::Hub hub(cfg.JWTSecret, revoked, hubOptions);

  // Device messaging, its offline checker, and the handlers' view of it; a
  // broker that cannot be reached degrades only this.
  service::MQTTOptions mqttOptions;
  mqttOptions.clientId = cfg.MQTTClientID;
  if (cfg.MQTTQueueSize > 0) mqttOptions.queueSize = static_cast<std::size_t>(cfg.MQTTQueueSize);
  mqttOptions.offlineCheckEvery = std::chrono::seconds(orDefault(cfg.OfflineCheckIntervalSeconds, 60));
  auto mqtt = service::NewMQTTService(cfg.MQTT, *db, &iotdb, &hub, runtime, mqttOptions);
  if (std::string err = mqtt->Start(); !err.empty()) log::Warn("MQTT 启动失败", {{"err", err}});
  mqtt->StartOfflineChecker(std::chrono::seconds(orDefault(cfg.OfflineTimeoutSeconds, 300)));
  service::MQTTPublisher* mqttPublisher = mqtt.get();
  service::DeviceCommander* deviceCommander = mqtt.get();

  // Video: presigner, media platform client, transcoder.
  service::S3Service s3(cfg);
  service::MediaService media(cfg);
  service::TranscodeService transcode(*db, s3, service::TranscodeService::kSlots);

  // The router and the global middleware, outermost first.
  http::Router router;
  router.use(middleware::Logger());
  router.use(middleware::SecurityHeaders());
  router.use(middleware::CORS(middleware::DefaultAllowedOrigins()));

  // Process-wide identity state, with its clean-up from process start.
  middleware::LoginLimiter loginLimiter;
  util::startPeriodic(runtime.io(), middleware::LoginLimiter::kCleanupEvery, [&] { loginLimiter.Cleanup(); });
  util::startPeriodic(runtime.io(), std::chrono::minutes(5), [&] { revoked.Sweep(); });

  // The WebSocket, outside the API group and its guard.
  router.root().GET("/ws", {hub.HandleWebSocket()}, http::Exec::Inline);

  // The API group behind the authentication guard, and the route areas in
  // their fixed order.
  http::RouteGroup api = router.group("/api/v1");
  api.use(middleware::Auth(cfg, revoked));
  handler::RegisterHealthRoutes(api);
  handler::RegisterVideoStreamRoutes(api, transcode, *db, media, cfg, revoked);
  handler::RegisterAuthRoutes(api, *db, cfg, loginLimiter, revoked);
  handler::RegisterRoomRoutes(api, *db);
  handler::RegisterDeviceRoutes(api, *db);
  handler::RegisterSensorRoutes(api, *db);
  handler::RegisterThresholdRoutes(api, *db);
  handler::RegisterAlarmRoutes(api, *db);
  handler::RegisterAlarmClipRoutes(api, *db, cfg);
  handler::RegisterControlRoutes(api, *db, mqttPublisher, deviceCommander);
  handler::RegisterNotificationRoutes(api, *db);
  handler::RegisterTelemetryRoutes(api, *db, iotdb);
  handler::RegisterVideoCameraRoutes(api, *db, media, cfg);
  handler::RegisterVideoClipRoutes(api, *db, cfg);
  handler::RegisterVideoRecordRoutes(api, *db, media, cfg);
  handler::RegisterStorageRoutes(api, *db);
  service::startDeviceStatusSync(runtime, *db, media);
  handler::RegisterAuditRoutes(api, *db);
  handler::RegisterUserRoutes(api, *db);
  handler::RegisterPermissionRoutes(api, *db);

  // Announce, then listen; a listener that cannot start ends the process.
  std::string addr = ":";
  addr += util::itoa(cfg.Port);  // (not operator+: GCC 12 warns falsely on it)
  log::Info("🚀 服务启动", {{"addr", addr}, {"apiPrefix", "/api/v1"}});
  http::Server server(runtime, router, std::move(serverOptions));
  if (std::string err = server.listen(cfg.Port); !err.empty()) fatal("服务启动失败", err);
  // Termination stays what it is (the process dies of the signal), but the
  // log records still waiting in the writer reach standard error first.
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    log::flush();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  });
  runtime.run();
  mqtt->Stop();
  return 0;
}
