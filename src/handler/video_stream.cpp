/*
 * Serves video to players: a stored clip and a camera's live stream transcoded by
 * TranscodeService, plus a live stream relayed unchanged from the media server. The live routes do
 * their blocking work (camera lookup, StartPlay) in prepareLive. They then hand a coroutine step
 * to continueAsync, and that step opens the stream. Each body is produced by a StreamTask passed
 * to Context::stream. All handlers share one Deps held by the route lambdas.
 */
#include "handler/video_stream.h"

#include <ctime>

#include "handler/playback_url.h"
#include "http/stream.h"
#include "middleware/auth.h"
#include "model/models.h"
#include "service/upstream.h"
#include "util/log.h"
#include "util/strings.h"

namespace cocoon::handler {

namespace {

constexpr auto kRelayConnectTimeout = std::chrono::seconds(10);

struct Deps {
  service::TranscodeService& transcode;
  database::Database& db;
  service::MediaService& media;
  const config::Config& cfg;
  middleware::RevocationList& revoked;
};

// The ffmpeg routes are exempt from the group's guard so that players can use
// them: they take a signed address handed out by this server, or an access
// token in the Authorization header or the "token" query parameter.
void requireStreamAccess(Deps& d, http::Context& c) {
  // A valid signed address is checked first, against the current Unix time in seconds, and needs
  // no token.
  if (hasValidSignature(c.req, d.cfg.JWTSecret, static_cast<std::int64_t>(std::time(nullptr)))) return c.next();
  std::optional<std::string> token;
  // A non-empty Authorization header wins. The token query parameter is then not read, even when
  // the header holds no bearer token.
  if (auto header = c.req.headers.get("Authorization"); !header.empty()) {
    token = middleware::bearerToken(header);
  } else {
    token = c.req.query("token");
  }
  if (token && !token->empty()) {
    auto claims = middleware::ExtractClaims(*token, d.cfg.JWTSecret);
    // Refresh and revoked tokens are refused; an accepted token becomes the identity with sub,
    // username and role.
    if (claims && claims->TokenType != "refresh" && !d.revoked.IsRevoked(*claims)) {
      c.user = http::Identity{{"sub", claims->Subject}, {"username", claims->Username}, {"role", claims->Role}};
      return c.next();
    }
  }
  c.abortWithError(401, "未提供认证信息");
}

// Answers a transcode that could not start, or hands the answer to its copy.
void answerTranscode(http::Context& c, const std::string& error, std::shared_ptr<http::StreamTask> task,
                     std::string_view contentType) {
  // An error gives 502, no task gives an empty 200 body of the given type, and otherwise the task
  // produces a 200 body.
  if (!error.empty()) return c.error(502, error);
  if (!task) return c.data(200, contentType, "");
  c.status(200);
  c.stream(std::move(task));
}

boost::asio::awaitable<void> streamClip(Deps& d, http::Context& c) {
  std::string clipId(c.param("clipId"));
  c.res.headers.set("Content-Type", "video/mp4");
  auto failed = [clipId](const std::string& e) { log::Error("视频流转码失败", {{"clipId", clipId}, {"error", e}}); };
  std::shared_ptr<http::StreamTask> task;
  // failed goes to the service and is also called here when the start itself returns an error.
  std::string error = co_await d.transcode.StreamClip(clipId, failed, task);
  if (!error.empty()) failed(error);
  answerTranscode(c, error, std::move(task), "video/mp4");
}

boost::asio::awaitable<void> transcodeLive(Deps& d, http::Context& c, std::string source, std::string cameraId) {
  auto failed = [cameraId](const std::string& e) {
    log::Error("直播转码失败", {{"cameraId", cameraId}, {"error", e}});
  };
  std::shared_ptr<http::StreamTask> task;
  std::string error = co_await d.transcode.StreamLive(std::move(source), failed, task);
  if (!error.empty()) failed(error);
  answerTranscode(c, error, std::move(task), "video/x-flv");
}

// Copies the media server's body into the answer as it arrives.
class Relay final : public http::StreamTask {
 public:
  Relay(std::unique_ptr<service::UpstreamStream> up, std::string cameraId)
      : up_(std::move(up)), cameraId_(std::move(cameraId)) {}

  boost::asio::awaitable<void> run(http::StreamWriter& w) override {
    std::string chunk, error;
    for (;;) {
      // false from read is an upstream error. An empty chunk is the end of the body and returns
      // without logging.
      if (!co_await up_->read(chunk, error)) break;
      if (chunk.empty()) co_return;
      if (!co_await w.write(chunk)) {
        error = "write: the client closed the connection";
        break;
      }
    }
    log::Error("直播流代理：转发流失败", {{"cameraId", cameraId_}, {"error", error}});
  }

 private:
  std::unique_ptr<service::UpstreamStream> up_;
  std::string cameraId_;
};

// Headers of one connection that must not be passed on: the answer is framed anew.
bool hopByHop(std::string_view name) {
  for (const char* h : {"Connection", "Keep-Alive", "Transfer-Encoding", "Proxy-Connection", "Upgrade", "Trailer"}) {
    if (util::iequals(name, h)) return true;
  }
  return false;
}

boost::asio::awaitable<void> relayLive(Deps&, http::Context& c, std::string source, std::string cameraId) {
  std::string error;
  auto up = co_await service::UpstreamStream::open(
      source, std::chrono::duration_cast<std::chrono::milliseconds>(kRelayConnectTimeout), error);
  if (!up) {
    log::Error("直播流代理：获取源流失败", {{"cameraId", cameraId}, {"error", error}});
    c.error(502, "获取视频流失败");
    co_return;
  }
  // Hop-by-hop headers are dropped and the upstream status is mirrored before the Relay takes
  // ownership of the stream.
  for (const auto& [name, value] : up->headers()) {
    if (!hopByHop(name)) c.res.headers.set(name, value);
  }
  c.status(up->status());
  c.stream(std::make_shared<Relay>(std::move(up), std::move(cameraId)));
}

// ZLM_API_BASE in front of a path relative to the media server.
std::string absoluteSource(const config::Config& cfg, const std::string& flv) {
  // Only a path starting with '/' is prefixed. With base "B/" and "/live/x.flv" the result is
  // "B/live/x.flv"; an empty or absolute address passes through.
  if (flv.empty() || flv[0] != '/') return flv;
  std::string_view base = cfg.ZLMAPIBase;
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + flv;
}

using LiveStep = boost::asio::awaitable<void> (*)(Deps&, http::Context&, std::string, std::string);

// The blocking part of both live routes (camera, play start) on a worker;
// the stream itself then continues on the I/O thread.
void prepareLive(Deps& d, http::Context& c, const char* startPlayFailed, const char* started, LiveStep step) {
  std::string cameraId(c.param("id"));
  model::Camera camera;
  // First returns true on failure, so any lookup error is answered as 404.
  if (d.db.First(camera, "id = ?", {cameraId})) return c.error(404, "camera not found");
  if (!camera.GbDeviceID || camera.GbDeviceID->empty() || !camera.GbChannelID || camera.GbChannelID->empty()) {
    return c.error(400, "摄像头未配置 GB28181");
  }
  service::GbPlayResult play;
  if (auto e = d.media.StartPlay(*camera.GbDeviceID, *camera.GbChannelID, play); !e.empty()) {
    log::Warn(startPlayFailed, {{"cameraId", cameraId}, {"error", e}});
    return c.error(503, "摄像头可能离线: " + e);
  }
  // StartPlay can succeed without an FLV address, which is also a 503.
  if (play.FLV.empty()) return c.error(503, "无法获取视频流地址");
  std::string source = absoluteSource(d.cfg, play.FLV);
  log::Info(started, {{"cameraId", cameraId}, {"sourceURL", source}});
  // source and cameraId are copied because the step runs after this handler returns. d is taken by
  // reference; it lives inside the Deps held by the route lambdas.
  c.continueAsync(std::make_shared<const http::AsyncStep>(http::AsyncStep{
      [&d, step, source, cameraId](http::Context& c) { return step(d, c, source, cameraId); }}));
}

void streamLive(Deps& d, http::Context& c) {
  prepareLive(d, c, "直播流转码：StartPlay 失败", "直播转码代理", transcodeLive);
  // Set only when a step was scheduled, so error answers keep their JSON content type.
  if (c.asyncStep()) {
    c.res.headers.set("Content-Type", "video/x-flv");
    c.res.headers.set("Cache-Control", "no-cache");
    c.res.headers.set("Connection", "keep-alive");
  }
}

// Adds no headers itself; relayLive copies them from the media server.
void proxyLive(Deps& d, http::Context& c) { prepareLive(d, c, "直播流代理：StartPlay 失败", "直播流代理", relayLive); }

}  // namespace

void RegisterVideoStreamRoutes(http::RouteGroup& group, service::TranscodeService& transcode, database::Database& db,
                               service::MediaService& media, const config::Config& cfg,
                               middleware::RevocationList& revoked) {
  auto d = std::shared_ptr<Deps>(new Deps{transcode, db, media, cfg, revoked});
  http::Handler access = [d](http::Context& c) { requireStreamAccess(*d, c); };
  group.GET("/video/clips/:clipId/stream",
            {access, http::async([d](http::Context& c) { return streamClip(*d, c); })}, http::Exec::Inline);
  group.GET("/video/cameras/:id/live/stream", {access, [d](http::Context& c) { streamLive(*d, c); }});
  // Registered without the requireStreamAccess guard.
  group.GET("/video/cameras/:id/live/proxy", {[d](http::Context& c) { proxyLive(*d, c); }});
}

}  // namespace cocoon::handler
