/*
 * Serves camera CRUD, live play and the listing of recorded clips. Listing cameras merges the
 * media service's online map into the rows, and writes back only the flags that changed. Play
 * picks a stream URL from the media service for GB cameras, or from the URLs stored on the camera
 * otherwise. It keeps the stored online flag in step with whether the media service could start
 * the stream. Playback lists a camera's clips, each with a playback URL built from the clip id and
 * the JWT secret.
 */
#include "handler/video_camera.h"

#include <boost/json.hpp>

#include "handler/playback_url.h"
#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"
#include "util/format.h"
#include "util/log.h"

namespace cocoon::handler {

namespace {
using model::Camera;
constexpr const char* kNotFound = "camera not found";
constexpr std::int64_t kDefaultLimit = 50, kMaxLimit = 200;

// An answer's expiry: whole seconds, UTC, "Z".
std::string expiresAfter(std::chrono::seconds d) {
  // For example, 30 minutes gives now plus 1800 seconds, formatted in UTC.
  util::Time t = util::Time::fromUnixSeconds(util::Time::now().unixSeconds() + d.count()).utc();
  return util::formatRFC3339(t);
}

std::int64_t listLimit(const http::Request& req) {
  std::int64_t limit = 0;
  // A limit that is missing, unparsable, zero or negative gives 50. Larger values are capped, so
  // limit=500 gives 200.
  if (!util::parseInt64(req.queryOr("limit", ""), limit) || limit <= 0) return kDefaultLimit;
  return std::min(limit, kMaxLimit);
}

// The update result is discarded, so a failed write never changes the answer.
void setOnline(database::Database& db, std::uint64_t id, bool online) {
  (void)db.Update<Camera>("id = ?", {id}, {{"is_online", database::Param(online)}});
}

// An absent value becomes JSON null.
boost::json::value orNull(const std::optional<std::string>& s) { return s ? boost::json::value(*s) : nullptr; }

void listCameras(database::Database& db, service::MediaService& media, http::Context& c) {
  std::vector<Camera> cameras;
  // A query failure is answered as 200 with "null", not as an error.
  if (db.Find(cameras, {}, {}, "created_at DESC")) return c.json(200, std::string("null"));
  std::map<std::string, bool> status;
  // If the sync fails, the stored flags are sent unchanged. Cameras with no GB device id, or
  // absent from the map, are left alone.
  if (media.SyncDeviceStatus(status).empty()) {
    for (auto& camera : cameras) {
      if (!camera.GbDeviceID || camera.GbDeviceID->empty()) continue;
      auto it = status.find(*camera.GbDeviceID);
      if (it == status.end() || it->second == camera.IsOnline) continue;
      // Both online fields of the copy being sent are set, and the database is written only for a
      // changed value.
      camera.IsOnline = camera.Online = it->second;
      setOnline(db, camera.ID, it->second);
    }
  }
  c.json(200, model::toJson(cameras));
}

boost::asio::awaitable<void> getCamera(database::Database& db, http::Context& c) {
  return getRecordAsync<Camera>(db, c, kNotFound);
}

void createCamera(database::Database& db, http::Context& c) {
  createRecord<Camera>(db, c, [](http::Context&, Camera& camera) {
    // A camera created without a room is put in room "1". The hook returns true in every case.
    if (!camera.RoomID) camera.RoomID = "1";
    return true;
  });
}

void updateCamera(database::Database& db, http::Context& c) { updateRecord<Camera>(db, c, kNotFound); }
void deleteCamera(database::Database& db, http::Context& c) { deleteRecord<Camera>(db, c, kNotFound); }

void playCamera(database::Database& db, service::MediaService& media, http::Context& c) {
  Camera camera;
  if (!loadRecord(db, c, kNotFound, camera)) return;
  // An offline camera is refused before the media service is asked.
  if (!camera.Online) return c.error(400, "摄像头离线，无法播放");
  // The body is optional; anything unreadable counts as no format.
  std::string format;
  BodyReader body;
  // An unparsable body or an unreadable "format" both end up as an empty format, which then
  // becomes hls.
  if (body.parse(c.req.body) && !body.text("format", format)) format.clear();
  if (format.empty()) format = "hls";
  std::string expiresAt = expiresAfter(std::chrono::minutes(30));

  boost::json::object answer{{"cameraId", camera.ID}, {"expiresAt", expiresAt}, {"format", format}};
  // The media service is used only when both the device id and the channel id are non-empty.
  if (camera.GbDeviceID && !camera.GbDeviceID->empty() && camera.GbChannelID && !camera.GbChannelID->empty()) {
    service::GbPlayResult play;
    // A failed start marks the camera offline and gives 503; a successful start marks it online.
    if (auto e = media.StartPlay(*camera.GbDeviceID, *camera.GbChannelID, play); !e.empty()) {
      setOnline(db, camera.ID, false);
      return c.error(503, "摄像头可能离线: " + e);
    }
    setOnline(db, camera.ID, true);
    // An unknown format, or an flv or webrtc stream the service left empty, falls back to the HLS
    // URL.
    std::string url = format == "flv" && !play.FLV.empty()         ? play.FLV
                      : format == "webrtc" && !play.WebRtc.empty() ? play.WebRtc
                                                                   : play.HLS;
    answer["gbChannelId"] = *camera.GbChannelID;
    answer["gbDeviceId"] = *camera.GbDeviceID;
    answer["url"] = url;
  } else {
    // The stored URL for the format, with no HLS fallback. "mock" is true when that URL is missing
    // or empty.
    const auto& url = format == "flv" ? camera.FlvURL : format == "webrtc" ? camera.WebrtcURL : camera.HlsURL;
    answer["gbChannelId"] = orNull(camera.GbChannelID);
    answer["gbDeviceId"] = orNull(camera.GbDeviceID);
    answer["mock"] = url.value_or("").empty();
    answer["url"] = url.value_or("");
  }
  c.json(200, boost::json::value(std::move(answer)));
}

boost::asio::awaitable<void> playbackCamera(database::Database& db, const config::Config& cfg, http::Context& c) {
  std::string where = "camera_id = ?";
  // The path id is bound as text, and the optional "from" and "to" values are compared with
  // start_at as given.
  database::Params params{database::Param(std::string(c.param("id")))};
  if (auto from = c.req.queryOr("from", ""); !from.empty()) {
    where += " AND start_at >= ?";
    params.emplace_back(std::move(from));
  }
  if (auto to = c.req.queryOr("to", ""); !to.empty()) {
    where += " AND start_at <= ?";
    params.emplace_back(std::move(to));
  }
  std::vector<model::VideoClip> clips;
  std::string order = "start_at DESC";
  // A query failure is answered as 200 with "null".
  if (co_await database::FindAsync(db, clips, std::move(where), std::move(params), std::move(order), listLimit(c.req))) {
    c.json(200, std::string("null"));
    co_return;
  }
  for (auto& clip : clips) clip.PlaybackURL = clipPlaybackURL(clip.ID, cfg.JWTSecret);
  c.json(200, model::toJson(clips));
}

}  // namespace

void RegisterVideoCameraRoutes(http::RouteGroup& group, database::Database& db, service::MediaService& media,
                               const config::Config& cfg) {
  auto read = middleware::RequirePermission(db, model::perm::VideoRead);
  auto record = middleware::RequirePermission(db, model::perm::VideoRecord);
  // One handler object serves both the play and the live routes.
  http::Handler play = [&db, &media](http::Context& c) { playCamera(db, media, c); };
  group.GET("/video/cameras", {read, [&db, &media](http::Context& c) { listCameras(db, media, c); }});
  group.GET("/video/cameras/:id", {read, withAsync(db, getCamera)}, http::Exec::Inline);
  // Creating, changing and deleting cameras need the record permission, not the read permission.
  group.POST("/video/cameras", {record, with(db, createCamera)});
  group.PATCH("/video/cameras/:id", {record, with(db, updateCamera)});
  group.DELETE("/video/cameras/:id", {record, with(db, deleteCamera)});
  group.POST("/video/cameras/:id/play", {read, play});
  group.POST("/video/cameras/:id/live", {read, play});
  group.GET("/video/cameras/:id/playback",
            {read, http::async([&db, &cfg](http::Context& c) { return playbackCamera(db, cfg, c); })},
            http::Exec::Inline);
}

}  // namespace cocoon::handler
