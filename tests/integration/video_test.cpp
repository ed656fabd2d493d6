// Cameras, clips, recordings and streams through the real server binary,
// against the fake video platform, media server and recorder, the test
// object store (s3rver behind a front that checks every signature) and the
// real ffmpeg.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "integration/api.h"
#include "support/video_peers.h"
#include "util/process.h"

namespace ct = cocoon::testing;
namespace json = boost::json;

namespace {

// The key handed to the server as INTERNAL_API_KEY and to the recorder peer; the internal clip and
// recording-end routes compare the x-api-key header to it exactly, so a different case or a
// truncated prefix is refused with 401.
constexpr const char* kApiKey = "recorder-key-1";

// Fixture for every test here. SetUp checks that the three peers started, starts the server with
// settings(), logs in as admin and then points the recorder peer back at the server. Subclasses
// change only settings().
class Video : public ::testing::Test {
 protected:
  void SetUp() override {
    // If a peer did not start, every later expectation would fail for an unclear reason, so both
    // of the peer's output streams go into the message and the test stops here.
    for (const auto* peer : {&platform, &media, &recorder}) {
      ASSERT_TRUE(peer->ready()) << "a fake peer did not start: " << peer->process->err() << peer->process->out();
    }
    // settings() is virtual, so an override decides the server's environment; anything that
    // override reads must be ready before Video::SetUp runs.
    server = std::make_unique<ct::RunningServer>(settings());
    ASSERT_TRUE(server->ready) << server->process->err();
    // The access token becomes the bearer for every call() and, in the stream tests, the token
    // query parameter.
    admin = ct::login(server->port, "admin", "mave@406").access;
    // The recorder peer needs the server's port, which exists only once the server has started, so
    // this configure step must come last.
    recorder.configure({{"server", "http://127.0.0.1:" + std::to_string(server->port)}, {"apiKey", kApiKey}});
  }
  // Base addresses of the video platform, media server and recorder (the recorder's with a
  // trailing slash), plus the shared internal key.
  virtual std::map<std::string, std::string> settings() {
    return {{"WVP_API_BASE", platform.base()},
            {"ZLM_API_BASE", media.base()},
            {"RECORDER_API_BASE", recorder.base() + "/"},
            {"INTERNAL_API_KEY", kApiKey}};
  }
  // Every request made through call() carries the admin token; requests that must send no
  // credentials, or other ones, use ct::call or ct::httpRequest directly.
  ct::ApiResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                       ct::HeaderList headers = {}) {
    return ct::call(server->port, method, path, admin, body, std::move(headers));
  }
  // Returns the new camera's id as a string, or an empty string when the answer is not a JSON
  // object; a status other than 201 is recorded as a failure but does not stop the test.
  std::string camera(const std::string& body) {
    auto r = call("POST", "/api/v1/video/cameras", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json.is_object() ? std::to_string(r.json.at("id").as_int64()) : "";
  }
  std::string sql(const std::string& q) { return server->database->scalar(q); }
  // Counts the platform peer's received requests whose path starts with prefix, so a test can show
  // whether a route reached the platform.
  int platformCalls(const std::string& prefix) {
    int n = 0;
    // The bool from starts_with adds 0 or 1 to the count.
    for (const auto& c : platform.calls()) n += c.at("path").as_string().starts_with(prefix);
    return n;
  }

  ct::FakePeer platform{"video_platform.py"};
  // The media server peer is given the test FLV clip, which the relay test later compares byte for
  // byte with what the server forwards.
  ct::FakePeer media{"media_server.py", {ct::testClipFlv()}};
  ct::FakePeer recorder{"recorder.py"};
  std::unique_ptr<ct::RunningServer> server;
  std::string admin;
};

// Form of every expiresAt: a UTC time to whole seconds ending in Z, with no fraction and no
// offset.
const std::regex kExpiresForm(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

}  // namespace

// Creation ignores a client-sent id and a false isOnline. Listing merges the platform's device
// status and writes back only the rows that disagree. A failing platform leaves the stored values
// in place, and unknown or non-numeric ids give the same 404 on every camera route.
TEST_F(Video, CameraInventoryAndStatusFromThePlatform) {
  // id 99 and isOnline false are sent to show that both are ignored; roomId is not sent and comes
  // back as "1".
  auto created = call("POST", "/api/v1/video/cameras", R"({"id":99,"code":"c1","name":"one","isOnline":false})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json.at("roomId"), "1");
  EXPECT_EQ(created.json.at("isOnline"), true) << "the column default replaces false";
  EXPECT_NE(created.json.at("id"), 99);
  std::string plain = std::to_string(created.json.at("id").as_int64());
  std::string on = camera(R"({"code":"c2","name":"two","gbDeviceId":"dev-2","gbChannelId":"ch-2"})");
  std::string off = camera(R"({"code":"c3","name":"three","gbDeviceId":"dev-3","gbChannelId":"ch-3"})");
  // Giving every row an old updated_at lets the query below tell which rows the listing rewrote,
  // because only those get a fresh timestamp.
  server->database->exec("UPDATE cameras SET updated_at = '2020-01-01'");

  // dev-2 online agrees with the stored value and dev-3 offline does not; c1 has no device id, so
  // the platform list cannot change it.
  platform.configure({{"devices", json::array{json::object{{"deviceId", "dev-2"}, {"onLine", true}},
                                              json::object{{"deviceId", "dev-3"}, {"onLine", false}}}}});
  auto list = call("GET", "/api/v1/video/cameras");
  ASSERT_EQ(list.json.as_array().size(), 3u);
  EXPECT_EQ(list.json.as_array()[0].at("code"), "c3") << "newest first";
  EXPECT_EQ(list.json.as_array()[0].at("isOnline"), false);
  EXPECT_EQ(list.json.as_array()[0].at("online"), false);
  // Each row is rendered as code=is_online:rewritten. Expected: c1 and c2 unchanged and online,
  // and c3 switched to false with a fresh updated_at.
  EXPECT_EQ(sql("SELECT string_agg(code || '=' || is_online || ':' || (updated_at > '2020-01-02'), ',' ORDER BY code) FROM cameras"),
            "c1=true:false,c2=true:false,c3=false:true")
      << "only the camera that disagreed is written";

  // With the platform answering 500, the list still returns 200 and shows c3's stored status,
  // which is now false.
  platform.configure({{"status", 500}});
  auto stored = call("GET", "/api/v1/video/cameras");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.json.as_array()[0].at("isOnline"), false);
  platform.configure({{"status", 200}});

  // "abc" is not a number and "999999" does not exist; both must give the same 404 and message.
  // PATCH gets an empty object so that the failure comes from the id and not from the body.
  for (const char* id : {"abc", "999999"}) {
    for (const char* method : {"GET", "PATCH", "DELETE"}) {
      auto r = call(method, std::string("/api/v1/video/cameras/") + id, std::string(method) == "PATCH" ? "{}" : "");
      EXPECT_EQ(r.status, 404) << method << " " << id;
      EXPECT_EQ(r.error(), "camera not found");
    }
    EXPECT_EQ(call("POST", std::string("/api/v1/video/cameras/") + id + "/play").error(), "camera not found");
  }
  auto patched = call("PATCH", "/api/v1/video/cameras/" + on, R"({"name":"renamed","position":"north"})");
  EXPECT_EQ(patched.json.at("name"), "renamed");
  EXPECT_EQ(patched.json.at("position"), "north");
  auto del = call("DELETE", "/api/v1/video/cameras/" + plain);
  // The delete answer carries the id as a JSON string, not a number.
  EXPECT_EQ(del.body, "{\"id\":\"" + plain + "\"}");
  // off was touched by neither the patch nor the delete, so it keeps its device id.
  EXPECT_EQ(call("GET", "/api/v1/video/cameras/" + off).json.at("gbDeviceId"), "dev-3");
  // A name sent as a number is refused as a bad body.
  EXPECT_EQ(call("POST", "/api/v1/video/cameras", R"({"name":5})").status, 400);
}

// Play and live both ask the platform to start the stream and turn its answer into an address for
// the format requested. A missing, empty, invalid, unknown or differently cased format falls back
// to HLS, while the requested string is still echoed back.
TEST_F(Video, PlayChoosesTheAddress) {
  std::string gb = camera(R"({"code":"g","name":"gb","gbDeviceId":"dev-1","gbChannelId":"ch-1"})");
  // The stream name is the device id and channel id joined by an underscore under the rtp app, as
  // the expected urls show.
  std::string stream = "/rtp/dev-1_ch-1";
  // Each case gives the route suffix, the request body, the format expected in the answer and the
  // exact url. "FLV" in capitals does not match flv, so it gets the HLS address.
  struct Case {
    const char* path;
    std::string body;
    const char* format;
    std::string url;
  } cases[] = {
      {"/play", "", "hls", stream + "/hls.m3u8"},
      {"/play", "{}", "hls", stream + "/hls.m3u8"},
      {"/play", "not json", "hls", stream + "/hls.m3u8"},
      {"/play", R"({"format":"flv"})", "flv", stream + ".live.flv"},
      {"/live", R"({"format":"flv"})", "flv", stream + ".live.flv"},
      {"/play", R"({"format":"webrtc"})", "webrtc",
       "http://127.0.0.1:8081/index/api/webrtc?app=rtp&stream=dev-1_ch-1"},
      {"/play", R"({"format":"FLV"})", "FLV", stream + "/hls.m3u8"},
      {"/play", R"({"format":"dash"})", "dash", stream + "/hls.m3u8"},
  };
  for (const auto& k : cases) {
    auto r = call("POST", "/api/v1/video/cameras/" + gb + k.path, k.body);
    ASSERT_EQ(r.status, 200) << k.body << " " << r.body;
    EXPECT_EQ(r.json.at("format"), k.format) << k.body;
    EXPECT_EQ(r.json.at("url"), json::value(k.url)) << k.body;
    EXPECT_EQ(r.json.at("gbDeviceId"), "dev-1");
    // GB cameras never carry the mock key; only the camera without GB ids below does.
    EXPECT_FALSE(r.json.as_object().contains("mock"));
    EXPECT_TRUE(std::regex_match(std::string(r.json.at("expiresAt").as_string()), kExpiresForm)) << r.body;
  }
  // The platform now returns only an HLS address. The server replaces its host with the media host
  // it hands out and, having no WebRTC address, returns that HLS one while still echoing webrtc as
  // the format.
  platform.configure({{"play", json::object{{"hls", "http://zlmediakit:80/live/x.m3u8"}}}});
  auto noWebrtc = call("POST", "/api/v1/video/cameras/" + gb + "/play", R"({"format":"webrtc"})");
  EXPECT_EQ(noWebrtc.json.at("url"), "http://127.0.0.1:8081/live/x.m3u8") << "no WebRTC address: the HLS one";
  EXPECT_EQ(noWebrtc.json.at("format"), "webrtc");

  // A camera with only an flvUrl and no GB ids.
  std::string mock = camera(R"({"code":"m","name":"mock","flvUrl":"http://x/y.flv"})");
  auto m = call("POST", "/api/v1/video/cameras/" + mock + "/play", R"({"format":"flv"})");
  // Comparing the two find positions checks that the null ids, the mock flag and the empty url
  // appear together, in this key order, exactly where gbChannelId first occurs.
  EXPECT_EQ(m.body.find(R"("gbChannelId":null,"gbDeviceId":null,"mock":true,"url":"")"), m.body.find("\"gbChannelId\""))
      << m.body;

  // A refused start marks the camera offline; the next play is refused without asking the platform.
  platform.configure({{"offline", json::array{"dev-1"}}});
  // The platform reports dev-1 as offline, so the start fails with 503 and the server stores the
  // camera as offline.
  auto failed = call("POST", "/api/v1/video/cameras/" + gb + "/play");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.error(), "摄像头可能离线: WVP API 错误: 设备离线");
  EXPECT_EQ(sql("SELECT is_online::text FROM cameras WHERE id = " + gb), "false");
  // Start calls are counted before the next request, so the test can show that the refused live
  // request added none.
  int before = platformCalls("/api/play/start/");
  // With is_online stored as false, the server answers 400 without contacting the platform.
  auto refused = call("POST", "/api/v1/video/cameras/" + gb + "/live");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error(), "摄像头离线，无法播放");
  EXPECT_EQ(platformCalls("/api/play/start/"), before);
}

// Clip reports arrive through an internal route guarded by the API key. They are validated and
// stored once per s3Key, then listed, paged, filtered and turned into signed playback urls.
TEST_F(Video, ClipCallbackListAndPlay) {
  std::string cam = camera(R"({"code":"r","name":"rec","roomId":"room-7"})");
  // Posts a clip report with the given key and no bearer token; by default the key is the correct
  // one.
  auto report = [&](const std::string& body, const std::string& key = kApiKey) {
    return ct::call(server->port, "POST", "/api/v1/video/clips/internal", "", body, {{"x-api-key", key}});
  };
  // A missing header, a different case and a truncated prefix must all be refused the same way.
  for (std::string key : {"", "RECORDER-KEY-1", "recorder-key-"}) {
    // An empty key here means the request sends no x-api-key header at all, not an empty header.
    auto r = key.empty() ? ct::call(server->port, "POST", "/api/v1/video/clips/internal", "", "{}") : report("{}", key);
    EXPECT_EQ(r.status, 401) << key;
    EXPECT_EQ(r.error(), "invalid api key");
  }
  // sizeBytes sent as a number and durationSec sent as a string are refused. startAt needs a T and
  // an offset or Z. An array is not an object. Only the startAt rows check the exact message, but
  // every row must produce some error.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {R"({"s3Key":"k","sizeBytes":1048576})", 400, ""},
      {R"({"s3Key":"k","durationSec":"10"})", 400, ""},
      {R"({"s3Key":"k","startAt":"2026-01-01 10:00:00+00:00"})", 400, "invalid startAt, expected RFC3339 format"},
      {R"({"s3Key":"k","startAt":"2026-01-01T10:00:00"})", 400, "invalid startAt, expected RFC3339 format"},
      {"[]", 400, ""},
  };
  for (const auto& k : bad) {
    auto r = report(k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    if (!k.error.empty()) {
      EXPECT_EQ(r.error(), k.error);
    }
    EXPECT_FALSE(r.error().empty()) << k.body;
  }
  // None of the refused reports left a row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM video_clips"), "0");

  // sizeBytes is sent as a string and must come back as a number; startAt has a fractional second
  // and a +08:00 offset, and both must be returned as sent.
  auto first = report(R"({"cameraId":")" + cam + R"(","startAt":"2026-03-01T08:00:00.25+08:00","durationSec":60.5,)"
                      R"("sizeBytes":"1048576","s3Bucket":"clips","s3Key":"cam/a.mp4","resolution":"1920x1080"})");
  ASSERT_EQ(first.status, 201) << first.body;
  // trigger, format and notes were not sent and get their defaults; roomId is copied from the
  // camera.
  EXPECT_EQ(first.json.at("trigger"), "schedule");
  EXPECT_EQ(first.json.at("format"), "mp4");
  EXPECT_EQ(first.json.at("notes"), "自动录制归档");
  EXPECT_EQ(first.json.at("sizeBytes"), 1048576);
  EXPECT_EQ(first.json.at("roomId"), "room-7");
  EXPECT_EQ(first.json.at("startAt"), "2026-03-01T08:00:00.25+08:00") << "the offset as reported";
  // The create answer has no playbackUrl; only the list adds one.
  EXPECT_FALSE(first.json.as_object().contains("playbackUrl"));
  // A repeat report with the same s3Key returns the existing row with 200. Its invalid startAt is
  // never checked and its notes change nothing.
  auto again = report(R"({"s3Key":"cam/a.mp4","startAt":"garbage","notes":"other"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json.at("id"), first.json.at("id"));
  EXPECT_EQ(again.json.at("notes"), "自动录制归档");
  // An unknown cameraId is accepted and leaves roomId unset. A non-numeric sizeBytes is dropped
  // instead of refused.
  auto loose = report(R"({"cameraId":"404","startAt":"2026-03-02T08:00:00Z","sizeBytes":"abc","s3Key":"cam/b.mp4","trigger":"alarm"})");
  EXPECT_EQ(loose.status, 201);
  EXPECT_FALSE(loose.json.as_object().contains("roomId"));
  EXPECT_FALSE(loose.json.as_object().contains("sizeBytes"));
  EXPECT_EQ(loose.json.at("trigger"), "alarm");

  // 250 rows for the camera id 'bulk', one minute apart, inserted directly to test the paging
  // limits.
  server->database->exec("INSERT INTO video_clips (camera_id, start_at, s3_key) SELECT 'bulk', "
                         "timestamp '2025-01-01' + g * interval '1 minute', 'bulk/' || g FROM generate_series(1, 250) g");
  // A limit above the cap is cut to 200, and total is expected to equal the number of items
  // returned, not the 252 rows stored.
  auto page = call("GET", "/api/v1/video/clips?limit=1000");
  EXPECT_EQ(page.json.at("items").as_array().size(), 200u);
  EXPECT_EQ(page.json.at("total"), 200);
  // A non-numeric limit falls back to 50.
  EXPECT_EQ(call("GET", "/api/v1/video/clips?limit=abc").json.at("total"), 50);
  auto mine = call("GET", "/api/v1/video/clips?cameraId=" + cam);
  ASSERT_EQ(mine.json.at("total"), 1);
  std::string playback(mine.json.at("items").as_array()[0].at("playbackUrl").as_string());
  std::string id = std::to_string(first.json.at("id").as_int64());
  // The playback url points to this clip's stream route, and its query begins with expiresAt.
  EXPECT_EQ(playback.rfind("/api/v1/video/clips/" + id + "/stream?expiresAt=", 0), 0u) << playback;
  EXPECT_EQ(mine.json.at("items").as_array()[0].at("format"), "");
  // Only the report with the later start falls after this from time; the first clip and the bulk
  // rows start earlier.
  EXPECT_EQ(call("GET", "/api/v1/video/clips?from=2026-03-02T00:00:00Z").json.at("total"), 1);
  // An unparseable from gives an empty page instead of an error.
  EXPECT_EQ(call("GET", "/api/v1/video/clips?from=not-a-time").body, R"({"items":[],"total":0})");

  // play returns a freshly signed stream url, format mp4 and the clip id.
  auto play = call("GET", "/api/v1/video/clips/" + id + "/play");
  EXPECT_EQ(play.status, 200);
  EXPECT_EQ(play.json.at("format"), "mp4");
  EXPECT_EQ(play.json.at("clipId"), first.json.at("id"));
  EXPECT_TRUE(std::regex_match(std::string(play.json.at("expiresAt").as_string()), kExpiresForm));
  EXPECT_EQ(std::string(play.json.at("url").as_string()).rfind("/api/v1/video/clips/" + id + "/stream?", 0), 0u);
  EXPECT_EQ(call("GET", "/api/v1/video/clips/424242/play").error(), "video clip not found");
  // A non-numeric clip id gives 404.
  EXPECT_EQ(call("GET", "/api/v1/video/clips/x/play").status, 404);

  // Per-camera playback list: a missing, zero, negative or non-numeric limit gives 50, a limit
  // above the cap gives 200, and any other limit is used as given. With 250 bulk rows, every case
  // is bounded by the limit alone.
  struct Limit {
    std::string query;
    std::size_t n;
  } limits[] = {{"", 50}, {"?limit=0", 50}, {"?limit=-5", 50}, {"?limit=abc", 50}, {"?limit=500", 200}, {"?limit=3", 3}};
  for (const auto& k : limits) {
    auto r = call("GET", "/api/v1/video/cameras/bulk/playback" + k.query);
    EXPECT_EQ(r.json.as_array().size(), k.n) << k.query;
  }
  auto playbackList = call("GET", "/api/v1/video/cameras/" + cam + "/playback");
  ASSERT_EQ(playbackList.json.as_array().size(), 1u);
  EXPECT_EQ(std::string(playbackList.json.as_array()[0].at("playbackUrl").as_string()).rfind(
                "/api/v1/video/clips/" + id + "/stream?expiresAt=", 0),
            0u);
  // An unknown camera gives an empty array.
  EXPECT_EQ(call("GET", "/api/v1/video/cameras/none/playback").body, "[]");
  // An unparseable to gives a JSON null body, not an array.
  EXPECT_EQ(call("GET", "/api/v1/video/cameras/bulk/playback?to=garbage").body, "null");
}

// Start checks the camera and its GB ids, asks the recorder, and keeps one registry entry per
// camera so that a concurrent second start gets 409. Stop notifies the recorder and the platform.
// The active list prefers the recorder's own list and falls back to the registry. The internal end
// route removes an entry and stops its play.
TEST_F(Video, RecordingControl) {
  std::string cam = camera(R"({"code":"r","name":"rec","gbDeviceId":"dev-5","gbChannelId":"ch-5"})");
  std::string bare = camera(R"({"code":"b","name":"bare"})");
  // A camera without GB ids gets its own message; an unknown camera gets the not-found message.
  EXPECT_EQ(call("POST", "/api/v1/video/cameras/" + bare + "/record/start").error(), "摄像头未配置 GB28181 或不存在");
  EXPECT_EQ(call("POST", "/api/v1/video/cameras/77777/record/start").error(), "camera not found");

  // The recorder refuses the start, and its status and body are placed inside the 503 message.
  recorder.configure({{"startStatus", 500}, {"startBody", "busy"}});
  auto busy = call("POST", "/api/v1/video/cameras/" + cam + "/record/start");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.error(), "录制服务返回 500: busy");
  // startDelay makes the recorder hold each start for one second, so the second request below
  // arrives while the first is still waiting.
  recorder.configure({{"startStatus", 200}, {"startDelay", 1}});
  // Two starts at once: only one reaches the recorder.
  ct::ApiResponse a, b;
  // a starts first; 300 ms later b starts while a's recorder call is still in flight, so b must
  // find a's claim already in place.
  std::thread other([&] { a = call("POST", "/api/v1/video/cameras/" + cam + "/record/start"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  b = call("POST", "/api/v1/video/cameras/" + cam + "/record/start");
  other.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 409);
  EXPECT_EQ(b.error(), "该摄像头正在录制中");
  EXPECT_EQ(a.json.at("stream"), "dev-5_ch-5");
  EXPECT_EQ(a.json.at("cameraId"), json::value(cam));
  // Counts the start calls the recorder received: the earlier refused one and a's, with b never
  // forwarded. Each body carries cameraId, both ids and the stream.
  int starts = 0;
  for (const auto& c : recorder.calls()) {
    if (c.at("path") != "/record/start") continue;
    ++starts;
    EXPECT_EQ(c.at("body"), json::value(R"({"cameraId":")" + cam +
                                         R"(","channelId":"ch-5","deviceId":"dev-5","stream":"dev-5_ch-5"})"));
  }
  EXPECT_EQ(starts, 2) << "the refused one and the one that won";
  recorder.configure({{"startDelay", 0}});

  auto active = call("GET", "/api/v1/video/recordings/active");
  ASSERT_EQ(active.json.as_array().size(), 1u);
  EXPECT_EQ(active.json.as_array()[0].at("deviceId"), "dev-5");
  // With the recorder answering 503, the list comes from the server's own registry, which adds app
  // rtp and startedAt.
  recorder.configure({{"statusCode", 503}});
  auto fallback = call("GET", "/api/v1/video/recordings/active");
  ASSERT_EQ(fallback.json.as_array().size(), 1u) << "the registry when the recorder is down";
  // A find result of 1 means the first array element starts right after the opening bracket, with
  // these fields in this order.
  EXPECT_EQ(fallback.body.find(R"({"cameraId":")" + cam + R"(","deviceId":"dev-5","channelId":"ch-5","stream":"dev-5_ch-5","app":"rtp","startedAt":")"), 1u)
      << fallback.body;

  // Stop answers stopped:true, sends the stream name to the recorder and stops the device and
  // channel play on the platform.
  auto stop = call("POST", "/api/v1/video/cameras/" + cam + "/record/stop");
  EXPECT_EQ(stop.body, R"({"cameraId":")" + cam + R"(","stopped":true})");
  EXPECT_EQ(recorder.calls().back().at("body"), R"({"stream":"dev-5_ch-5"})");
  EXPECT_EQ(platformCalls("/api/play/stop/dev-5/ch-5"), 1);
  // Stopping an unknown camera still reports stopped:true.
  auto unknown = call("POST", "/api/v1/video/cameras/55555/record/stop");
  EXPECT_EQ(unknown.body, R"({"cameraId":"55555","stopped":true})");
  // The second stop finds no registry entry but still stops the platform play, which brings that
  // counter to two.
  auto notRecording = call("POST", "/api/v1/video/cameras/" + cam + "/record/stop");
  EXPECT_EQ(notRecording.status, 200);
  EXPECT_EQ(platformCalls("/api/play/stop/dev-5/ch-5"), 2) << "the play stops even without a recording";

  // After a restart only the recorder knows: its list fills the registry.
  recorder.configure({{"statusCode", 200},
                      {"recordings", json::array{json::object{{"stream", "dev-9_ch-9"}, {"cameraId", "9"},
                                                              {"startedAt", "2026-01-02T03:04:05.5+02:00"}},
                                                 json::object{{"stream", "nounderscore"}, {"cameraId", "10"}}}}});
  // The recorder's list is returned as it sent it, with startedAt keeping its offset; a stream
  // name without an underscore gives empty device and channel ids.
  auto listed = call("GET", "/api/v1/video/recordings/active");
  ASSERT_EQ(listed.json.as_array().size(), 2u) << listed.body;
  EXPECT_EQ(listed.json.as_array()[0].at("startedAt"), "2026-01-02T03:04:05.5+02:00");
  EXPECT_EQ(listed.json.as_array()[1].at("deviceId"), "");
  // Posts the recorder's end notice with the given key.
  auto end = [&](const std::string& body, const std::string& key = kApiKey) {
    return ct::call(server->port, "POST", "/api/v1/video/recordings/internal/end", "", body, {{"x-api-key", key}});
  };
  EXPECT_EQ(end(R"({"stream":"dev-9_ch-9","cameraId":"9"})", "wrong").status, 401);
  // A body that is not JSON gets 400 once the key check has passed.
  EXPECT_EQ(end("{broken").status, 400);
  // The first end for dev-9_ch-9 removes the entry that was filled from the recorder's list and
  // stops that play once.
  EXPECT_EQ(end(R"({"stream":"dev-9_ch-9","cameraId":"9"})").body, R"({"ok":true})");
  EXPECT_EQ(platformCalls("/api/play/stop/dev-9/ch-9"), 1);
  // A repeated end finds no entry and makes no platform call, yet still answers ok.
  EXPECT_EQ(end(R"({"stream":"dev-9_ch-9","cameraId":"9"})").body, R"({"ok":true})");
  EXPECT_EQ(platformCalls("/api/play/stop/dev-9/ch-9"), 1) << "no entry, no call";
  // Camera 10's entry has stream "nounderscore". Stop passes that stream to the recorder but,
  // having no ids, makes no platform call, so play stops stay at three: two for dev-5 and one for
  // dev-9.
  call("POST", "/api/v1/video/cameras/10/record/stop");
  EXPECT_EQ(recorder.calls().back().at("body"), R"({"stream":"nounderscore"})");
  EXPECT_EQ(platformCalls("/api/play/stop/"), 3) << "no identifiers, no play stop";
}

namespace {

// An open streamed answer whose body the test reads at its own pace.
struct OpenStream {
  // Resetting this closes the socket; the slot test uses that to make a client disappear.
  std::unique_ptr<ct::HttpConnection> conn;
  ct::HttpResponse head;  // status and headers
  std::string body;       // raw bytes received after the header so far

  // Only sends the request; the answer is read later, so a test can watch a request that the
  // server holds waiting.
  OpenStream(int port, const std::string& target, const ct::HeaderList& headers = {}) {
    conn = std::make_unique<ct::HttpConnection>(port);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    conn->sendRaw(req + "\r\n");
  }
  // Waits up to timeout for the header; false when none came.
  bool waitHeader(std::chrono::milliseconds timeout) {
    // Reads until the blank line that ends the header. Returns false when the deadline passes,
    // poll times out, or the peer closes or fails. Each poll waits only for the time that is left.
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buf.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{conn->fd(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[4096];
      ssize_t n = recv(conn->fd(), tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    auto end = buf.find("\r\n\r\n");
    // In a status line such as "HTTP/1.1 200 OK", the three-digit code starts at offset 9.
    head.status = std::stoi(buf.substr(9, 3));
    std::string headers = buf.substr(0, end);
    // Starts at the end of the status line. Each header line runs to the next CRLF; the name is
    // the text before the first colon, and the value starts after the colon and one space.
    for (std::size_t pos = headers.find("\r\n"); pos != std::string::npos;) {
      std::size_t next = headers.find("\r\n", pos + 2);
      std::string line = headers.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      head.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = next;
    }
    // Whatever came after the header in the same reads is the start of the body.
    body = buf.substr(end + 4);
    return true;
  }
  // Blocks in recv until at least n body bytes are held; it returns early, with fewer bytes, when
  // the connection closes or fails.
  void readAtLeast(std::size_t n) {
    char tmp[16384];
    while (body.size() < n) {
      ssize_t got = recv(conn->fd(), tmp, sizeof tmp, 0);
      if (got <= 0) return;
      body.append(tmp, static_cast<std::size_t>(got));
    }
  }
};

// Counts ffmpeg processes whose parent is the server, using pgrep -c; output that atoi cannot
// parse counts as 0.
int ffmpegChildren(pid_t server) {
  auto r = cocoon::util::runProcess({"pgrep", "-c", "-P", std::to_string(server), "ffmpeg"}, std::chrono::seconds(5));
  return std::atoi(r.out.c_str());
}

// Adds the object store. Its readiness is checked before Video::SetUp because settings(), which
// that SetUp calls, reads the store's endpoint.
class Streams : public Video {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.ready()) << (store.store ? store.store->err() : "");
    Video::SetUp();
  }
  // Points the server at the store's signature-checking front, with the store's fixed credentials
  // and region.
  std::map<std::string, std::string> settings() override {
    auto s = Video::settings();
    s["S3_ENDPOINT"] = store.endpoint();
    s["S3_ACCESS_KEY"] = ct::ObjectStore::kAccessKey;
    s["S3_SECRET_KEY"] = ct::ObjectStore::kSecretKey;
    s["S3_REGION"] = ct::ObjectStore::kRegion;
    return s;
  }
  ct::ObjectStore store;
};

}  // namespace

// A camera from the platform is listed and played, recorded through the
// recorder, its clip reported, listed, handed out and streamed by a player
// that sends no credentials; the live relay and the live transcode work.
TEST_F(Streams, FromCameraToPlayedClip) {
  // The device is reported online, so the camera list shows online as true.
  platform.configure({{"devices", json::array{json::object{{"deviceId", "34020000001320000001"}, {"onLine", true}}}}});
  std::string cam = camera(R"({"code":"door","name":"door","gbDeviceId":"34020000001320000001","gbChannelId":"34020000001310000001"})");
  ASSERT_EQ(call("GET", "/api/v1/video/cameras").json.as_array()[0].at("online"), true);
  auto play = call("POST", "/api/v1/video/cameras/" + cam + "/play", R"({"format":"flv"})");
  ASSERT_EQ(play.status, 200) << play.body;
  auto start = call("POST", "/api/v1/video/cameras/" + cam + "/record/start");
  ASSERT_EQ(start.status, 200) << start.body;
  std::string stream(start.json.at("stream").as_string());

  // The recorder uploads the clip and reports it.
  ASSERT_EQ(store.put("door/clip-1.mp4", ct::testClipMp4()), 200);
  // The clip report the recorder will send, with sizeBytes as a string as the report route accepts
  // it.
  json::object clip{{"cameraId", cam},       {"startAt", "2026-12-01T10:00:00+08:00"}, {"durationSec", 3},
                    {"s3Bucket", "clips"}, {"s3Key", "door/clip-1.mp4"}, {"sizeBytes", std::to_string(ct::testClipMp4().size())}};
  // The recorder peer's finish hook sends this clip report and then the recording-end notice to
  // the server, and returns both statuses.
  auto finished = recorder.post("/_fake/finish", json::serialize(json::object{{"cameraId", cam}, {"stream", stream}, {"clip", clip}}));
  auto outcome = json::parse(finished.body);
  EXPECT_EQ(outcome.at("clipStatus"), 201) << finished.body;
  EXPECT_EQ(outcome.at("endStatus"), 200);
  // The end notice emptied the registry and the recorder lists nothing, so no recording is active.
  EXPECT_EQ(call("GET", "/api/v1/video/recordings/active").body, "[]");

  auto clips = call("GET", "/api/v1/video/clips?cameraId=" + cam);
  ASSERT_EQ(clips.json.at("total"), 1);
  std::string id = std::to_string(clips.json.at("items").as_array()[0].at("id").as_int64());
  std::string url(call("GET", "/api/v1/video/clips/" + id + "/play").json.at("url").as_string());

  auto video = ct::httpRequest(server->port, "GET", url);  // no Authorization: as a <video> element asks
  ASSERT_EQ(video.status, 200) << video.body.substr(0, 200) << server->process->err().substr(0, 3000);
  EXPECT_EQ(video.header("Content-Type"), "video/mp4");
  ASSERT_GT(video.body.size(), 1000u);
  // An MP4 begins with a four-byte box size followed by ftyp.
  EXPECT_EQ(video.body.substr(4, 4), "ftyp");
  EXPECT_NE(video.body.find("moof"), std::string::npos) << "fragmented, playable before its end";
  // Every GET the front received must carry a signature that the front verified.
  bool fetched = false;
  for (const auto& c : store.front->calls()) {
    if (c.at("method") == "GET") {
      fetched = true;
      EXPECT_EQ(c.at("verified"), true) << json::serialize(c);
    }
  }
  EXPECT_TRUE(fetched) << "ffmpeg fetched the object through the checking front";
  // logAfter returns the server log from this marker on. The ffmpeg lines there must show the
  // input url with its signature replaced, never a 64-hex signature.
  std::string log = server->logAfter("ffmpeg clipId=" + id);
  EXPECT_TRUE(log.find("ffmpeg clipId=" + id) != std::string::npos) << "ffmpeg's standard error is logged";
  EXPECT_NE(log.find("X-Amz-Signature=REDACTED"), std::string::npos) << "ffmpeg names its input";
  EXPECT_FALSE(std::regex_search(log, std::regex("X-Amz-Signature=[0-9a-f]{64}"))) << "but not its signature";

  // The live relay hands the media server's FLV through unchanged.
  auto relayed = ct::call(server->port, "GET", "/api/v1/video/cameras/" + cam + "/live/proxy", admin);
  ASSERT_EQ(relayed.status, 200) << relayed.body.substr(0, 200);
  EXPECT_EQ(relayed.raw.header("Content-Type"), "video/x-flv");
  // The relayed body must equal the media server's file byte for byte.
  EXPECT_EQ(relayed.body, ct::readFile(ct::testClipFlv()));
  EXPECT_EQ(media.calls().back().at("path"), "/rtp/34020000001320000001_34020000001310000001.live.flv");

  // The live transcode takes a token in the query, as players without headers send it.
  auto live = ct::httpRequest(server->port, "GET", "/api/v1/video/cameras/" + cam + "/live/stream?token=" + admin);
  ASSERT_EQ(live.status, 200) << live.body.substr(0, 300);
  EXPECT_EQ(live.header("Content-Type"), "video/x-flv");
  EXPECT_EQ(live.header("Cache-Control"), "no-cache");
  EXPECT_EQ(live.body.substr(0, 3), "FLV");
}

// Stream routes accept a valid signed url, a bearer access token, or an access token in the query;
// the proxy route does not accept a query token. Refresh tokens, garbage, a changed url and no
// credentials all get the same 401 body. Requests that are let in reach ffmpeg, which fails with
// 502 on the missing object.
TEST_F(Streams, WhoMayWatch) {
  std::string cam = camera(R"({"code":"c","name":"c","gbDeviceId":"d","gbChannelId":"c"})");
  // This clip's object was never uploaded, so any request that passes authentication ends in an
  // ffmpeg failure.
  server->database->exec("INSERT INTO video_clips (camera_id, start_at, s3_bucket, s3_key) VALUES ('1', now(), 'clips', 'missing.mp4')");
  std::string id = sql("SELECT id FROM video_clips");
  std::string signedUrl(call("GET", "/api/v1/video/clips/" + id + "/play").json.at("url").as_string());
  std::string tampered = signedUrl;
  // Changes the url's last character, so the signature check can no longer pass.
  tampered[tampered.size() - 1] = tampered.back() == '0' ? '1' : '0';
  std::string refresh = ct::login(server->port, "admin", "mave@406").refresh;
  struct Case {
    std::string target;
    ct::HeaderList headers;
    int status;
  } cases[] = {
      {"/api/v1/video/clips/" + id + "/stream", {}, 401},
      {tampered, {}, 401},
      {"/api/v1/video/clips/" + id + "/stream?token=garbage", {}, 401},
      {"/api/v1/video/clips/" + id + "/stream?token=" + refresh, {}, 401},
      {"/api/v1/video/clips/" + id + "/stream", {{"Authorization", "Bearer " + refresh}}, 401},
      {"/api/v1/video/cameras/" + cam + "/live/stream", {}, 401},
      {"/api/v1/video/cameras/" + cam + "/live/proxy?token=" + admin, {}, 401},
      // Let in: the missing object then fails in ffmpeg.
      {signedUrl, {}, 502},
      {"/api/v1/video/clips/" + id + "/stream", {{"Authorization", "Bearer " + admin}}, 502},
      {"/api/v1/video/clips/" + id + "/stream?token=" + admin, {}, 502},
  };
  for (const auto& k : cases) {
    auto r = ct::httpRequest(server->port, "GET", k.target, k.headers);
    EXPECT_EQ(r.status, k.status) << k.target;
    if (k.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"未提供认证信息"})");
    } else {
      EXPECT_EQ(r.body.rfind(R"({"error":"ffmpeg 异常退出: exit status )", 0), 0u) << r.body;
    }
  }
  EXPECT_NE(server->logAfter("视频流转码失败").find("视频流转码失败 clipId=" + id), std::string::npos)
      << server->process->err();
  // The front refuses what is not correctly signed, so a passing test means a correct signature.
  auto forged = ct::httpRequest(store.front->port, "GET", "/clips/missing.mp4?X-Amz-Signature=00");
  // A made-up signature gets 403 from the front, which shows the front does check signatures.
  EXPECT_EQ(forged.status, 403);
}

// Clips that cannot be streamed fail before ffmpeg starts: an empty bucket, a null key, an unknown
// id or a non-numeric id. Every case gets 502, and no ffmpeg child is left.
TEST_F(Streams, ClipFailuresBeforeAnyOutput) {
  server->database->exec("INSERT INTO video_clips (id, camera_id, start_at, s3_bucket, s3_key) VALUES "
                         "(1, '1', now(), '', 'k'), (2, '1', now(), 'clips', NULL)");
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {{"1", "该片段没有 S3 对象"}, {"2", "该片段没有 S3 对象"}, {"3", "视频片段不存在: record not found"},
               {"x", "视频片段不存在: "}};
  for (const auto& k : cases) {
    // The first request checks only the raw status; the second goes through ct::call to read the
    // prefix of the error message.
    auto r = ct::httpRequest(server->port, "GET", "/api/v1/video/clips/" + k.id + "/stream?token=" + admin);
    EXPECT_EQ(r.status, 502) << k.id;
    auto got = ct::call(server->port, "GET", "/api/v1/video/clips/" + k.id + "/stream?token=" + admin).error();
    EXPECT_EQ(got.rfind(k.error, 0), 0u) << got;
  }
  EXPECT_EQ(ffmpegChildren(server->process->pid()), 0);
}

// Both live routes share the checks for an unknown camera, a camera without GB ids, an offline
// device and a play answer with no usable address. A media server 404 then fails differently on
// each route.
TEST_F(Streams, LiveAndRelayFailures) {
  std::string cam = camera(R"({"code":"c","name":"c","gbDeviceId":"d1","gbChannelId":"c1"})");
  std::string bare = camera(R"({"code":"b","name":"b"})");
  for (const char* route : {"/live/stream", "/live/proxy"}) {
    auto get = [&](const std::string& id) {
      return ct::call(server->port, "GET", "/api/v1/video/cameras/" + id + route, admin);
    };
    EXPECT_EQ(get("424242").error(), "camera not found") << route;
    EXPECT_EQ(get(bare).error(), "摄像头未配置 GB28181") << route;
    platform.configure({{"offline", json::array{"d1"}}});
    auto offline = get(cam);
    EXPECT_EQ(offline.status, 503);
    EXPECT_EQ(offline.error(), "摄像头可能离线: WVP API 错误: 设备离线");
    // The platform returns only a relative HLS path, from which no stream address can be built.
    platform.configure({{"offline", json::array{}}, {"play", json::object{{"hls", "/x"}}}});
    EXPECT_EQ(get(cam).error(), "无法获取视频流地址") << route;
    // Clearing play restores the platform peer's default answer before the next route runs.
    platform.configure({{"play", nullptr}});
  }
  // The proxy passes the media server's status and body through unchanged; the transcode route
  // hands the same source to ffmpeg, which exits, giving 502.
  media.configure({{"status", 404}});
  auto missing = ct::call(server->port, "GET", "/api/v1/video/cameras/" + cam + "/live/proxy", admin);
  ASSERT_EQ(missing.status, 404) << "the media server's status is relayed";
  EXPECT_EQ(missing.body, R"({"code": -500, "msg": "stream not found"})");
  auto notFlv = ct::call(server->port, "GET", "/api/v1/video/cameras/" + cam + "/live/stream", admin);
  EXPECT_EQ(notFlv.status, 502);
  EXPECT_EQ(notFlv.error().rfind("ffmpeg 异常退出: ", 0), 0u) << notFlv.body;
  EXPECT_NE(server->logAfter("直播转码失败").find("直播转码失败 cameraId=" + cam), std::string::npos);
  EXPECT_NE(server->process->err().find("ffmpeg-live msg="), std::string::npos);
}

TEST_F(Streams, RelayWithoutTheMediaServer) {
  std::string cam = camera(R"({"code":"c","name":"c","gbDeviceId":"d1","gbChannelId":"c1"})");
  media.process->signal(SIGKILL);
  // Waiting makes sure the media server has exited before the request is sent.
  media.process->wait();
  auto r = ct::call(server->port, "GET", "/api/v1/video/cameras/" + cam + "/live/proxy", admin);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "获取视频流失败");
  EXPECT_NE(server->logAfter("直播流代理：获取源流失败").find("直播流代理：获取源流失败 cameraId=" + cam), std::string::npos);
}

// Four transcodes at most: a fifth waits for a slot and gets the first one freed.
TEST_F(Streams, FourSlotsThenWait) {
  std::string cam = camera(R"({"code":"c","name":"c","gbDeviceId":"d1","gbChannelId":"c1"})");
  // A source that keeps sending: enough at once for ffmpeg to see what it is, then paced.
  media.configure({{"file", ct::longLiveFlv()}, {"burst", 65536}, {"rate", 20000}});
  // The token goes in the query, as header-less players send it.
  std::string target = "/api/v1/video/cameras/" + cam + "/live/stream?token=" + admin;
  // Each open stream holds one transcode slot until it is destroyed.
  std::vector<std::unique_ptr<OpenStream>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(std::make_unique<OpenStream>(server->port, target));
    // Each of the four must get a header, meaning it has a slot and a running ffmpeg; reading 1000
    // bytes shows output is flowing.
    ASSERT_TRUE(running.back()->waitHeader(std::chrono::seconds(30))) << i;
    EXPECT_EQ(running.back()->head.status, 200);
    running.back()->readAtLeast(1000);
  }
  EXPECT_EQ(ffmpegChildren(server->process->pid()), 4);
  OpenStream fifth(server->port, target);
  // With four transcodes running, no header arrives within two seconds, and the unchanged count
  // shows the fifth started no ffmpeg of its own.
  EXPECT_FALSE(fifth.waitHeader(std::chrono::seconds(2))) << "no slot: the fifth waits";
  EXPECT_EQ(ffmpegChildren(server->process->pid()), 4);

  // Dropping the first client makes the server kill its ffmpeg and hand its slot to the waiting
  // fifth request.
  running.front().reset();  // the client goes away: its ffmpeg is killed, its slot passes on
  ASSERT_TRUE(fifth.waitHeader(std::chrono::seconds(30)));
  EXPECT_EQ(fifth.head.status, 200);
  fifth.readAtLeast(1000);
  EXPECT_EQ(fifth.body.find("FLV") != std::string::npos, true);
  // The dropped client's transcode logs a streaming failure for this camera.
  EXPECT_NE(server->logAfter("流式传输失败").find("直播转码失败 cameraId=" + cam + " error=\"流式传输失败: "),
            std::string::npos);
  running.clear();
  fifth.conn.reset();
  // Polls up to 100 times at 100 ms, about ten seconds, until no ffmpeg children remain.
  int left = -1;
  for (int i = 0; i < 100 && left != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = ffmpegChildren(server->process->pid());
  }
  EXPECT_EQ(left, 0) << "every ffmpeg is gone once its client is";
}

namespace {
// With PATH pointing at a directory that does not exist, every ffmpeg start fails.
class NoFfmpeg : public Video {
  std::map<std::string, std::string> settings() override {
    auto s = Video::settings();
    s["PATH"] = "/nonexistent";
    return s;
  }
};
}  // namespace

TEST_F(NoFfmpeg, StartFailureFreesTheSlot) {
  server->database->exec("INSERT INTO video_clips (camera_id, start_at, s3_bucket, s3_key) VALUES ('1', now(), 'b', 'k')");
  std::string id = sql("SELECT id FROM video_clips");
  std::string cam = camera(R"({"code":"c","name":"c","gbDeviceId":"d1","gbChannelId":"c1"})");
  // Six requests alternating between clip and live. If a failed start kept its slot, the requests
  // after the fourth would wait instead of failing at once.
  for (int i = 0; i < 6; ++i) {  // more than the slots: none is lost
    auto r = ct::call(server->port, "GET", "/api/v1/video/" + (i % 2 ? "cameras/" + cam + "/live" : "clips/" + id) +
                                               "/stream?token=" + admin);
    EXPECT_EQ(r.status, 502);
    // The error carries the exec failure message.
    EXPECT_EQ(r.error(), "启动 ffmpeg 失败: exec: \"ffmpeg\": executable file not found in $PATH");
  }
}
