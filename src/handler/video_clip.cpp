/*
 * Serves recorded clips: a filtered and paged list, a play answer with an expiry, and an internal
 * endpoint that the recorder calls to register a finished clip. The list and play handlers are
 * coroutines behind the video read permission. Both attach a playback URL built from the clip id
 * and the JWT secret. The internal endpoint is gated only by a header key. It returns an existing
 * clip with the same s3 key instead of inserting a second one.
 */
#include "handler/video_clip.h"

#include <boost/json.hpp>

#include "handler/playback_url.h"
#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"
#include "util/crypto.h"
#include "util/format.h"

namespace cocoon::handler {

namespace {
using model::VideoClip;
constexpr std::int64_t kDefaultLimit = 50, kMaxLimit = 200;

// Same rule as for camera playback: missing or non-positive gives 50, and anything above 200
// becomes 200.
std::int64_t listLimit(const http::Request& req) {
  std::int64_t limit = 0;
  if (!util::parseInt64(req.queryOr("limit", ""), limit) || limit <= 0) return kDefaultLimit;
  return std::min(limit, kMaxLimit);
}

boost::asio::awaitable<void> listClips(database::Database& db, const config::Config& cfg, http::Context& c) {
  std::string where;
  database::Params params;
  // A condition is added only for a non-empty query value. Values are pushed in the same order as
  // their placeholders.
  auto filter = [&](const char* key, const char* condition) {
    std::string v = c.req.queryOr(key, "");
    if (v.empty()) return;
    if (!where.empty()) where += " AND ";
    where += condition;
    params.emplace_back(std::move(v));
  };
  filter("cameraId", "camera_id = ?");
  filter("from", "start_at >= ?");
  filter("to", "start_at <= ?");
  std::vector<VideoClip> clips;
  std::string order = "start_at DESC";
  if (co_await database::FindAsync(db, clips, std::move(where), std::move(params), std::move(order), listLimit(c.req))) {
    clips.clear();  // a failed query is an empty page
  }
  std::string out;
  util::JsonWriter w(out);
  w.beginObject().key("items").beginArray();
  for (auto& clip : clips) {
    clip.PlaybackURL = clipPlaybackURL(clip.ID, cfg.JWTSecret);
    model::writeRecord(w, clip);
  }
  // total counts this page only, so it never exceeds the limit.
  w.endArray().key("total").integer(static_cast<std::int64_t>(clips.size())).endObject();
  c.json(200, std::move(out));
}

boost::asio::awaitable<void> playClip(database::Database& db, const config::Config& cfg, http::Context& c) {
  VideoClip clip;
  std::string where = "id = ?";
  database::Params params{database::Param(std::string(c.param("clipId")))};
  if (auto e = co_await database::FirstAsync(db, clip, std::move(where), std::move(params))) {
    // Not found gives 404; every other failure gives 500.
    if (e.notFound()) {
      c.error(404, "video clip not found");
    } else {
      c.error(500, "查询失败");
    }
    co_return;
  }
  // The expiry is now plus kPlaybackLifetimeSeconds, formatted in UTC.
  std::string expiresAt = util::formatRFC3339(
      util::Time::fromUnixSeconds(util::Time::now().unixSeconds() + kPlaybackLifetimeSeconds).utc());
  // A clip with no stored format is reported as mp4.
  c.json(200, boost::json::value{{"clipId", clip.ID},
                                 {"expiresAt", expiresAt},
                                 {"format", clip.Format.empty() ? "mp4" : clip.Format},
                                 {"url", clipPlaybackURL(clip.ID, cfg.JWTSecret)}});
}

// The recorder's report of a finished clip.
void createClipInternal(database::Database& db, const config::Config& cfg, http::Context& c) {
  // Compared in constant time against the configured key. This route has no permission middleware,
  // so this check is its only gate.
  if (!util::constantTimeEquals(c.req.headers.get("x-api-key"), cfg.InternalAPIKey)) {
    return c.error(401, "invalid api key");
  }
  BodyReader body;
  std::string cameraId, trigger, format, startAt, sizeBytes, s3Bucket, s3Key, resolution, notes;
  double durationSec = 0;
  // Any field that fails to read stops the request with BodyReader's own error text.
  if (!body.parse(c.req.body) || !body.text("cameraId", cameraId) || !body.text("trigger", trigger) ||
      !body.text("format", format) || !body.text("startAt", startAt) || !body.number("durationSec", durationSec) ||
      !body.text("sizeBytes", sizeBytes) || !body.text("s3Bucket", s3Bucket) || !body.text("s3Key", s3Key) ||
      !body.text("resolution", resolution) || !body.text("notes", notes)) {
    return c.error(400, body.error());
  }

  VideoClip existing;
  // A clip already stored under this s3 key is returned with 200 and nothing is inserted, so a
  // repeated report stays harmless.
  if (auto e = db.First(existing, "s3_key = ?", {s3Key}); !e) return c.json(200, model::toJson(existing));

  VideoClip clip;
  // Parsed after the duplicate check, so a repeat report with a bad startAt still gets 200.
  if (!util::parseRFC3339(startAt, clip.StartAt)) return c.error(400, "invalid startAt, expected RFC3339 format");
  clip.CameraID = cameraId;
  clip.Trigger = trigger.empty() ? "schedule" : trigger;
  clip.Format = format.empty() ? "mp4" : format;
  clip.DurationSec = durationSec;
  clip.S3Bucket = s3Bucket;
  clip.S3Key = s3Key;
  clip.Notes = notes.empty() ? "自动录制归档" : notes;
  model::Camera camera;
  // The room is copied from the camera when the camera is found. Otherwise RoomID keeps its
  // default.
  if (!db.First(camera, "id = ?", {cameraId})) clip.RoomID = camera.RoomID;
  std::int64_t size = 0;
  // sizeBytes arrives as text. An empty or unparsable value leaves SizeBytes unset.
  if (!sizeBytes.empty() && util::parseInt64(sizeBytes, size)) clip.SizeBytes = size;
  if (!resolution.empty()) clip.Resolution = resolution;
  // The insert's own error message is passed back with 400.
  if (auto e = db.Insert(clip)) return c.error(400, e.message);
  c.json(201, model::toJson(clip));
}

}  // namespace

void RegisterVideoClipRoutes(http::RouteGroup& group, database::Database& db, const config::Config& cfg) {
  auto read = middleware::RequirePermission(db, model::perm::VideoRead);
  group.GET("/video/clips", {read, http::async([&db, &cfg](http::Context& c) { return listClips(db, cfg, c); })},
            http::Exec::Inline);
  group.GET("/video/clips/:clipId/play",
            {read, http::async([&db, &cfg](http::Context& c) { return playClip(db, cfg, c); })}, http::Exec::Inline);
  // Registered with no permission check; the API key inside the handler is what guards it.
  group.POST("/video/clips/internal", {[&db, &cfg](http::Context& c) { createClipInternal(db, cfg, c); }});
}

}  // namespace cocoon::handler
