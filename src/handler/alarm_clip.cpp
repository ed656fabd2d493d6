/*
 * Answers with the video clips recorded for one alarm, newest start first. Each clip is given a
 * playback URL signed with the JWT secret. A request for an alarm that does not exist is answered
 * as not found before clips are searched.
 */
#include "handler/alarm_clip.h"

#include "handler/playback_url.h"
#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"

namespace cocoon::handler {

namespace {

void getAlarmClip(database::Database& db, const config::Config& cfg, http::Context& c) {
  model::Alarm alarm;
  // The alarm must exist first, so an unknown id gets the not-found answer rather than an empty
  // clip list.
  if (!loadRecord(db, c, "alarm not found", alarm)) return;
  // Compared as text: alarm_id is a text column.
  std::vector<model::VideoClip> clips;
  if (db.Find(clips, "alarm_id = ?", {c.param("id")}, "start_at DESC")) return c.error(500, "查询失败");
  // URLs are built per answer and signed with the JWT secret, so a changed secret changes every
  // URL.
  for (auto& clip : clips) clip.PlaybackURL = clipPlaybackURL(clip.ID, cfg.JWTSecret);
  c.json(200, model::toJson(clips));
}

}  // namespace

void RegisterAlarmClipRoutes(http::RouteGroup& group, database::Database& db, const config::Config& cfg) {
  group.GET("/alarms/:id/clip", {middleware::RequirePermission(db, model::perm::AlarmRead),
                                 [&db, &cfg](http::Context& c) { getAlarmClip(db, cfg, c); }});
}

}  // namespace cocoon::handler
