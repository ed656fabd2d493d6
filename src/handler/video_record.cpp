/*
 * Serves the routes that start, stop and list camera recordings, and the recorder's own
 * end-of-recording notice. A start asks the media service to play the camera's GB28181 channel,
 * posts the stream to the external recorder, and only then commits it to the RecordingRegistry. A
 * stop, or the recorder's notice, takes the entry back out and stops the play. All handlers share
 * one Deps built at registration. The registry, guarded by its own mutex, is the only state shared
 * between requests.
 */
#include "handler/video_record.h"

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <optional>

#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"
#include "service/http_client.h"
#include "util/crypto.h"
#include "util/log.h"

namespace cocoon::handler {

namespace {

struct ActiveRecording {
  std::string CameraID;
  std::string DeviceID;
  std::string ChannelID;
  std::string Stream;
  std::string App;
  util::Time StartedAt;
};

void writeRecording(util::JsonWriter& w, const ActiveRecording& r) {
  w.beginObject();
  w.key("cameraId").string(r.CameraID);
  w.key("deviceId").string(r.DeviceID);
  w.key("channelId").string(r.ChannelID);
  w.key("stream").string(r.Stream);
  w.key("app").string(r.App);
  w.key("startedAt").string(util::formatRFC3339(r.StartedAt));
  w.endObject();
}

// The recordings this process knows of, by camera id. A start in progress
// holds a reservation, so that two starts of one camera cannot both reach the
// recorder; reservations are not recordings and nobody else sees them.
class RecordingRegistry {
 public:
  // false when the camera is recording or being started.
  bool reserve(const std::string& cameraId) {
    std::lock_guard lock(activeMu_);
    // try_emplace inserts an empty optional only for a new id. A second start of the same camera
    // finds the key and gets false, whether the entry is a reservation or a committed recording.
    return active_.try_emplace(cameraId).second;
  }
  void commit(const ActiveRecording& r) {
    std::lock_guard lock(activeMu_);
    active_[r.CameraID] = r;
  }
  // Gives up a reservation; a committed recording stays.
  void release(const std::string& cameraId) {
    std::lock_guard lock(activeMu_);
    // Only an entry still holding nullopt is erased, so calling this after commit leaves the
    // recording in place.
    if (auto it = active_.find(cameraId); it != active_.end() && !it->second) active_.erase(it);
  }
  // Removes and returns the recording; a pending start is left alone.
  std::optional<ActiveRecording> take(const std::string& cameraId) {
    std::lock_guard lock(activeMu_);
    auto it = active_.find(cameraId);
    // A reservation counts as absent here, so a stop during a start returns nullopt and does not
    // cancel that start.
    if (it == active_.end() || !it->second) return std::nullopt;
    auto r = std::move(it->second);
    active_.erase(it);
    return r;
  }
  void addIfAbsent(const ActiveRecording& r) {
    std::lock_guard lock(activeMu_);
    // Never replaces an existing entry, committed or reserved; listActiveRecordings uses it to
    // learn of recordings the recorder reports.
    active_.try_emplace(r.CameraID, r);
  }
  std::vector<ActiveRecording> all() {
    std::lock_guard lock(activeMu_);
    std::vector<ActiveRecording> out;
    for (const auto& [id, r] : active_) {
      // Reservations are skipped, so callers see only committed recordings.
      if (r) out.push_back(*r);
    }
    return out;
  }

 private:
  std::mutex activeMu_;
  std::map<std::string, std::optional<ActiveRecording>> active_;  // nullopt: a start in progress
};

struct Recorder {
  // A base ending in '/' loses that one slash, so appending "/record/start" gives a single
  // separator.
  explicit Recorder(const config::Config& cfg)
      : base(cfg.RecorderAPIBase.ends_with('/') ? cfg.RecorderAPIBase.substr(0, cfg.RecorderAPIBase.size() - 1)
                                                : cfg.RecorderAPIBase) {}
  std::string base;
  service::HttpClient startClient{std::chrono::seconds(10)};
  service::HttpClient stopClient{std::chrono::seconds(10)};
  service::HttpClient statusClient{std::chrono::seconds(3)};

  // A JSON POST to base + path; the caller checks ok() and status.
  service::HttpResponse post(const service::HttpClient& client, const std::string& path, std::string body) const {
    service::HttpRequest req;
    req.method = "POST";
    req.url = base + path;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    return client.send(req);
  }
};

struct Deps {
  database::Database& db;
  service::MediaService& media;
  const config::Config& cfg;
  Recorder recorder;
  RecordingRegistry registry;
};

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

void startRecording(Deps& d, http::Context& c) {
  std::string cameraId(c.param("id"));
  model::Camera camera;
  if (!loadRecord(d.db, c, "camera not found", camera)) return;
  if (!present(camera.GbDeviceID) || !present(camera.GbChannelID)) {
    return c.error(400, "摄像头未配置 GB28181 或不存在");
  }
  // The reservation is taken before any slow call, so a concurrent start of the same camera gets
  // 409 instead of reaching the recorder too.
  if (!d.registry.reserve(cameraId)) return c.error(409, "该摄像头正在录制中");
  bool committed = false;
  // Scope guard: every return from here on, each error answer included, drops the reservation
  // unless committed was set. Its references stay valid because cameraId and committed are
  // declared before it.
  struct Release {
    Deps& d;
    const std::string& id;
    bool& committed;
    ~Release() {
      if (!committed) d.registry.release(id);
    }
  } release{d, cameraId, committed};

  const std::string& deviceId = *camera.GbDeviceID;
  const std::string& channelId = *camera.GbChannelID;
  service::GbPlayResult play;
  // The channel must be playing before the recorder can pull it. On failure the camera is marked
  // offline, the update's result is ignored, and the caller gets 503.
  if (auto e = d.media.StartPlay(deviceId, channelId, play); !e.empty()) {
    log::Warn("开始播放失败，跳过录制", {{"cameraId", cameraId}, {"error", e}});
    (void)d.db.Update<model::Camera>("id = ?", {cameraId}, {{"is_online", database::Param(false)}});
    return c.error(503, "摄像头可能离线: " + e);
  }
  // For device "D" and channel "C" the stream is "D_C"; listActiveRecordings splits it again at
  // the first '_'.
  std::string stream = deviceId + "_" + channelId;
  std::string body;
  util::JsonWriter w(body);
  w.beginObject().key("cameraId").string(cameraId).key("channelId").string(channelId);
  w.key("deviceId").string(deviceId).key("stream").string(stream).endObject();
  auto r = d.recorder.post(d.recorder.startClient, "/record/start", std::move(body));
  if (!r.ok()) return c.error(503, "录制服务不可用: " + r.error);
  if (r.status != 200) return c.error(503, "录制服务返回 " + std::to_string(r.status) + ": " + r.body);

  ActiveRecording rec{cameraId, deviceId, channelId, stream, "rtp", util::Time::now()};
  // Commit happens only after the recorder answered 200; setting committed right after keeps the
  // guard's destructor from dropping the entry.
  d.registry.commit(rec);
  committed = true;
  log::Info("录制已开始", {{"cameraId", cameraId}, {"stream", stream}});
  c.json(200, boost::json::value{{"cameraId", cameraId},
                                 {"startedAt", util::formatRFC3339(rec.StartedAt)},
                                 {"stream", stream}});
}

void stopRecording(Deps& d, http::Context& c) {
  std::string cameraId(c.param("id"));
  // take removes the entry first, so a repeated stop finds nothing and sends the recorder no
  // second stop.
  auto entry = d.registry.take(cameraId);
  std::string deviceId, channelId;
  if (entry) {
    deviceId = entry->DeviceID;
    channelId = entry->ChannelID;
  } else {
    model::Camera camera;
    // With no remembered recording, the camera row is read only to stop its play. First reports
    // failure with a true result, so the negation means found.
    if (!d.db.First(camera, "id = ?", {cameraId}) && camera.GbDeviceID && camera.GbChannelID) {
      deviceId = *camera.GbDeviceID;
      channelId = *camera.GbChannelID;
    }
  }
  // Only a remembered recording is stopped at the recorder; a failed call is only logged, and the
  // handler still answers 200.
  if (entry) {
    std::string body;
    util::JsonWriter(body).beginObject().key("stream").string(entry->Stream).endObject();
    auto r = d.recorder.post(d.recorder.stopClient, "/record/stop", std::move(body));
    if (!r.ok()) log::Warn("停止录制服务失败", {{"cameraId", cameraId}, {"error", r.error}});
  }
  // StopPlay runs whenever both ids are known, from the registry or the camera row; its result is
  // ignored.
  if (!deviceId.empty() && !channelId.empty()) (void)d.media.StopPlay(deviceId, channelId);
  log::Info("录制已停止", {{"cameraId", cameraId}, {"hadActiveRecording", entry.has_value()}});
  c.json(200, boost::json::value{{"cameraId", cameraId}, {"stopped", true}});
}

// The recorder's own list when it has one, else what this process remembers.
void listActiveRecordings(Deps& d, http::Context& c) {
  service::HttpRequest req;
  req.url = d.recorder.base + "/record/status";
  auto r = d.recorder.statusClient.send(req);
  std::vector<ActiveRecording> out;
  if (r.ok() && r.status == 200) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    const boost::json::value* list = nullptr;
    // A parse error, a non-object body or a missing "recordings" array leaves out empty.
    if (!ec && v.is_object()) list = v.get_object().if_contains("recordings");
    if (list && list->is_array()) {
      for (const auto& item : list->get_array()) {
        if (!item.is_object()) continue;
        const auto& o = item.get_object();
        auto text = [&](const char* key) {
          const auto* f = o.if_contains(key);
          return f && f->is_string() ? std::string(f->get_string()) : std::string();
        };
        // Missing or non-string fields read as "". StartedAt stays now unless startedAt parses as
        // RFC 3339.
        ActiveRecording rec{text("cameraId"), "", "", text("stream"), "rtp", util::Time::now()};
        util::Time started;
        if (util::parseRFC3339(text("startedAt"), started)) rec.StartedAt = started;
        // "D_C" gives device "D" and channel "C"; a stream without '_' leaves both empty.
        if (auto sep = rec.Stream.find('_'); sep != std::string::npos) {
          rec.DeviceID = rec.Stream.substr(0, sep);
          rec.ChannelID = rec.Stream.substr(sep + 1);
        }
        // Merging without replacing lets a later stop find these recordings and tell the recorder.
        d.registry.addIfAbsent(rec);
        out.push_back(std::move(rec));
      }
    }
  }
  // Falls back to the registry whenever out is empty, which includes the recorder answering with
  // an empty list.
  if (out.empty()) out = d.registry.all();
  std::string body;
  util::JsonWriter w(body);
  w.beginArray();
  for (const auto& rec : out) writeRecording(w, rec);
  w.endArray();
  c.json(200, std::move(body));
}

void endRecordingInternal(Deps& d, http::Context& c) {
  // This route has no permission guard; the x-api-key comparison is its only check.
  if (!util::constantTimeEquals(c.req.headers.get("x-api-key"), d.cfg.InternalAPIKey)) {
    return c.error(401, "invalid api key");
  }
  BodyReader body;
  std::string stream, cameraId;
  if (!body.parse(c.req.body) || !body.text("stream", stream) || !body.text("cameraId", cameraId)) {
    return c.error(400, body.error());
  }
  // Only a committed recording is taken and its play stopped. The stream field is only logged, and
  // an unknown camera still gets {"ok": true}.
  if (auto entry = d.registry.take(cameraId)) {
    log::Info("录制服务通知录制结束", {{"cameraId", cameraId}, {"stream", stream}});
    (void)d.media.StopPlay(entry->DeviceID, entry->ChannelID);
  }
  c.json(200, boost::json::value{{"ok", true}});
}

}  // namespace

void RegisterVideoRecordRoutes(http::RouteGroup& group, database::Database& db, service::MediaService& media,
                               const config::Config& cfg) {
  // Lives as long as the routes, that is, the process.
  auto d = std::shared_ptr<Deps>(new Deps{db, media, cfg, Recorder(cfg), {}});
  auto record = middleware::RequirePermission(db, model::perm::VideoRecord);
  auto read = middleware::RequirePermission(db, model::perm::VideoRead);
  // Each wrapped handler copies the shared_ptr, so Deps lives as long as any route does.
  auto bind = [d](void (*fn)(Deps&, http::Context&)) { return [d, fn](http::Context& c) { fn(*d, c); }; };
  group.POST("/video/cameras/:id/record/start", {record, bind(startRecording)});
  group.POST("/video/cameras/:id/record/stop", {record, bind(stopRecording)});
  group.GET("/video/recordings/active", {read, bind(listActiveRecordings)});
  group.POST("/video/recordings/internal/end", {bind(endRecordingInternal)});
}

}  // namespace cocoon::handler
