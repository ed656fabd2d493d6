// The media platform client in process against the fake video platform:
// log-in and token reuse, the one re-login, the error texts, the play result
// and the device list; and the camera status poller against a real database.
#include <gtest/gtest.h>

#include "database/migrate.h"
#include "model/models.h"
#include "service/media.h"
#include "support/video_peers.h"
#include "support/test_db.h"
#include "util/runtime.h"

namespace ct = cocoon::testing;
namespace cs = cocoon::service;
namespace json = boost::json;

namespace {

// Each test gets its own video_platform.py peer. The config is filled with the peer's base URL,
// fixed credentials and two ZLM hosts. count() tallies the recorded calls whose path matches
// exactly, which the tests use to count log-ins.
class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the peer did not come up, its stderr is shown and the test stops before any client is
    // built.
    ASSERT_TRUE(platform.ready()) << platform.process->err();
    cfg.WVPAPIBase = platform.base();
    cfg.WVPUsername = "admin";
    cfg.WVPPassword = "vexor";
    cfg.ZLMInternalHost = "zlmediakit";
    cfg.ZLMPublicHost = "10.1.2.3";
  }
  int count(const std::string& path) {
    int n = 0;
    // The bool comparison adds 0 or 1.
    for (const auto& c : platform.calls()) n += c.at("path").as_string() == path;
    return n;
  }
  ct::FakePeer platform{"video_platform.py"};
  cocoon::config::Config cfg;
};

}  // namespace

TEST_F(Media, TokenIsReusedFor55MinutesThenRenewed) {
  cs::MediaService media(cfg);
  auto now = std::chrono::steady_clock::now();
  // The injected clock lets the test move time without sleeping. now is captured by reference, so
  // later assignments to it are seen by the client.
  media.setClock([&now] { return now; });
  std::map<std::string, bool> status;
  ASSERT_EQ(media.SyncDeviceStatus(status), "");
  auto loggedInAt = now;
  // One second short of 55 minutes the token is still reused, so only one log-in is recorded.
  now += std::chrono::minutes(55) - std::chrono::seconds(1);
  ASSERT_EQ(media.SyncDeviceStatus(status), "");
  EXPECT_EQ(count("/api/user/login"), 1);
  now = loggedInAt + std::chrono::minutes(55);  // the expiry instant itself is stale
  // At exactly 55 minutes a second log-in happens, and the last call carries token-2.
  ASSERT_EQ(media.SyncDeviceStatus(status), "");
  EXPECT_EQ(count("/api/user/login"), 2);
  auto calls = platform.calls();
  EXPECT_EQ(calls.back().at("token"), "token-2");
  // The log-in query carries the password hashed, not as configured; the hex is compared as a
  // literal.
  EXPECT_EQ(calls[0].at("query"), "username=admin&password=12ed38b54d5f8809418c069b94d3b20a") << "the password as its MD5";
}

TEST_F(Media, OneReloginOnCode401) {
  cs::MediaService media(cfg);
  std::map<std::string, bool> status;
  ASSERT_EQ(media.SyncDeviceStatus(status), "");
  // forgetTokens makes the peer reject the held token. SyncDeviceStatus then logs in once more and
  // repeats the call, so it still returns "".
  platform.configure({{"forgetTokens", true}});
  EXPECT_EQ(media.SyncDeviceStatus(status), "") << "forgotten token: one fresh log-in and one repeat";
  EXPECT_EQ(count("/api/user/login"), 2);
  // always401: after its single re-login the call still gets a 401 code and returns the platform's
  // message instead of retrying again.
  platform.configure({{"always401", true}});
  EXPECT_EQ(media.SyncDeviceStatus(status), "WVP API 错误: token expired");
  EXPECT_EQ(count("/api/user/login"), 3) << "at most one retry";
}

TEST_F(Media, ErrorTexts) {
  struct Case {
    json::object settings;
    std::string error;
  } cases[] = {
      {{{"status", 401}}, "WVP API 返回 HTTP 401"},
      {{{"status", 500}}, "WVP API 返回 HTTP 500"},
      {{{"rawAnswer", R"({"msg":"no code here"})"}}, "WVP API 错误: no code here"},
      {{{"rawAnswer", R"({"code":"0","message":"text code"})"}}, "WVP API 错误: text code"},
      {{{"rawAnswer", R"({"code":7})"}}, "WVP API 错误: "},
      {{{"rawAnswer", R"({"code":0.9,"data":{"list":[]}})"}}, ""},
  };
  // Each case resets status and rawAnswer before its own settings and builds a fresh client, so
  // each case logs in once, six in total. The HTTP 401 case adds no retry. A status other than 200
  // gives the HTTP text. A missing or non-numeric code gives an API error with msg or message.
  // Code 0.9 counts as success.
  for (const auto& k : cases) {
    platform.configure({{"status", 200}, {"rawAnswer", nullptr}});
    platform.configure(k.settings);
    cs::MediaService media(cfg);
    std::map<std::string, bool> status;
    EXPECT_EQ(media.SyncDeviceStatus(status), k.error) << json::serialize(k.settings);
  }
  EXPECT_EQ(count("/api/user/login"), 6) << "an HTTP 401 makes no second log-in";

  // A JSON array as the answer fails with the parse prefix.
  platform.configure({{"status", 200}, {"rawAnswer", "[1,2]"}});
  cs::MediaService media(cfg);
  std::map<std::string, bool> status;
  EXPECT_EQ(media.SyncDeviceStatus(status).rfind("解析 WVP 响应失败: ", 0), 0u);

  // Copies of cfg each change one field. A wrong password gives the log-in error, an unused port
  // from freePort gives the log-in request failure, and a base that is not a URL gives the
  // request-creation prefix from StartPlay.
  auto wrongPassword = cfg;
  wrongPassword.WVPPassword = "nope";
  cs::MediaService refused(wrongPassword);
  EXPECT_EQ(refused.SyncDeviceStatus(status), "WVP 登录错误: 用户名或密码错误");
  auto nobody = cfg;
  nobody.WVPAPIBase = "http://127.0.0.1:" + std::to_string(ct::freePort());
  cs::MediaService unreachable(nobody);
  EXPECT_EQ(unreachable.SyncDeviceStatus(status).rfind("WVP 登录请求失败: ", 0), 0u);
  cs::GbPlayResult play;
  auto garbage = cfg;
  garbage.WVPAPIBase = "not a url";
  cs::MediaService unbuildable(garbage);
  EXPECT_EQ(unbuildable.StartPlay("1", "2", play).rfind("创建 WVP 登录请求失败: ", 0), 0u);
}

// Runs with zero, one and two trailing slashes on the base URL.
TEST_F(Media, PlayAddressesAndBaseSlashes) {
  for (std::string suffix : {"", "/", "//"}) {
    auto c = cfg;
    c.WVPAPIBase += suffix;
    cs::MediaService media(c);
    cs::GbPlayResult play;
    ASSERT_EQ(media.StartPlay("34020000001320000001", "34020000001310000001", play), "");
    std::string stream = "34020000001320000001_34020000001310000001";
    // FLV and HLS come back as paths, and the stream name is "<device>_<channel>". WebRtc is built
    // on ZLMPublicHost port 8081 with app=rtp, while Rtsp keeps ZLMInternalHost.
    EXPECT_EQ(play.FLV, "/rtp/" + stream + ".live.flv");
    EXPECT_EQ(play.HLS, "/rtp/" + stream + "/hls.m3u8");
    EXPECT_EQ(play.Rtsp, "rtsp://zlmediakit:554/rtp/" + stream) << "rtsp stays as given";
    EXPECT_EQ(play.WebRtc, "http://10.1.2.3:8081/index/api/webrtc?app=rtp&stream=" + stream);
    EXPECT_EQ(play.DeviceID, "34020000001320000001");
    EXPECT_EQ(media.StopPlay("34020000001320000001", "34020000001310000001"), "");
    // With "" and "/" the raw start path begins /api/play/start/; with "//" it begins with a
    // doubled slash.
    std::string expected = suffix == "//" ? "//api/play/start/" : "/api/play/start/";
    EXPECT_EQ(platform.calls().back().at("path").as_string().rfind("/api/play/stop/", 0), 0u);
    int starts = 0;
    for (const auto& call : platform.calls()) {
      // calls() holds every request since the peer started, so the loop counts matches rather than
      // reading the last call; each round needs at least one.
      starts += call.at("raw").as_string() == expected + "34020000001320000001/34020000001310000001";
    }
    EXPECT_GE(starts, 1) << suffix;
  }
  // A non-string flv yields an empty FLV. An hls URL on zlmediakit:80 is rewritten to the public
  // host on port 8081.
  platform.configure({{"play", json::object{{"flv", 5}, {"hls", "http://zlmediakit:80"}}}});
  cs::MediaService media(cfg);
  cs::GbPlayResult play;
  ASSERT_EQ(media.StartPlay("1", "2", play), "");
  EXPECT_EQ(play.FLV, "") << "not a string";
  EXPECT_EQ(play.HLS, "http://10.1.2.3:8081");
  platform.configure({{"rawAnswer", R"({"code":0,"data":"none"})"}});
  // play still holds the previous addresses here, so the empty result shows StartPlay overwrites
  // every field.
  ASSERT_EQ(media.StartPlay("1", "2", play), "");
  EXPECT_EQ(play.FLV + play.HLS + play.WebRtc + play.Rtsp, "") << "data that is no object gives empty addresses";
  platform.configure({{"rawAnswer", nullptr}, {"offline", json::array{"9"}}});
  // Device 9 listed as offline makes StartPlay return the platform's message as an API error.
  EXPECT_EQ(media.StartPlay("9", "1", play), "WVP API 错误: 设备离线");
}

TEST_F(Media, StopPlayFailsOnlyWithoutAToken) {
  auto nobody = cfg;
  nobody.WVPAPIBase = "http://127.0.0.1:" + std::to_string(ct::freePort());
  cs::MediaService media(nobody);
  // Without a successful log-in StopPlay fails; with a token, even an HTTP 500 answer returns "".
  EXPECT_EQ(media.StopPlay("1", "2").rfind("WVP 登录请求失败: ", 0), 0u);
  cs::MediaService working(cfg);
  platform.configure({{"status", 500}});
  EXPECT_EQ(working.StopPlay("1", "2"), "") << "the platform's answer is not examined";
}

TEST_F(Media, DeviceListAndThePoller) {
  // The list mixes a non-boolean onLine, a numeric deviceId, a repeated key and a non-object
  // entry.
  platform.configure({{"devices", json::array{
      json::object{{"deviceId", "dev-on"}, {"onLine", true}},
      json::object{{"deviceId", "dev-off"}, {"onLine", false}},
      json::object{{"deviceId", "dev-odd"}, {"onLine", "yes"}},
      json::object{{"deviceId", 12}, {"onLine", true}},
      json::object{{"deviceId", "dev-twice"}, {"onLine", false}},
      json::object{{"deviceId", "dev-twice"}, {"onLine", true}},
      "not an object"}}});
  cs::MediaService media(cfg);
  std::map<std::string, bool> status;
  ASSERT_EQ(media.SyncDeviceStatus(status), "");
  // The numeric deviceId is stored under "", "yes" counts as false, the later dev-twice entry
  // wins, and the non-object entry is skipped.
  EXPECT_EQ(status, (std::map<std::string, bool>{
                        {"", true}, {"dev-off", false}, {"dev-odd", false}, {"dev-on", true}, {"dev-twice", true}}));

  ct::TestDatabase t;
  ASSERT_EQ(cocoon::database::migrate(t.db()), "");
  // Rows cover changed states (a, b), an unchanged state (c), an id absent from the list (d), and
  // NULL and empty ids (e, f). All start at 2020-01-01, so the final query can tell written rows
  // by updated_at.
  t.exec("INSERT INTO cameras (code, name, is_online, gb_device_id, updated_at) VALUES "
         "('a', 'on', false, 'dev-on', '2020-01-01'), ('b', 'off', true, 'dev-off', '2020-01-01'), "
         "('c', 'same', true, 'dev-twice', '2020-01-01'), ('d', 'unknown', false, 'dev-x', '2020-01-01'), "
         "('e', 'none', false, NULL, '2020-01-01'), ('f', 'empty', false, '', '2020-01-01')");
  cocoon::util::Runtime runtime(1, 1);
  // The poller is scheduled every 100 ms on runtime, and the io thread drives it.
  cs::startDeviceStatusSync(runtime, t.db(), media, std::chrono::milliseconds(100));
  std::thread io([&] { runtime.run(); });
  std::string states;
  // Polls up to 100 times at 50 ms until camera "on" reads true, then stops the runtime and joins
  // the thread before asserting.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    states = t.scalar("SELECT string_agg(name || '=' || is_online || ':' || (updated_at > '2020-01-02'), ',' ORDER BY code) FROM cameras");
    if (states.find("on=true") != std::string::npos) break;
  }
  runtime.stop();
  io.join();
  // c keeps its value but gets a new updated_at. d, e and f are untouched; f stays false even
  // though the map holds "" as true, so empty ids are not matched.
  EXPECT_EQ(states, "on=true:true,off=false:true,same=true:true,unknown=false:false,none=false:false,empty=false:false")
      << "every matched camera is written, changed or not";
}
