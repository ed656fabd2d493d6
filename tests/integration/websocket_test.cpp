// The WebSocket at /ws through the real server binary, with tokens from the
// real login, device readings from a broker of the test's own, alarms and
// offline marks, and a client that stops reading while another keeps up.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "integration/api.h"
#include "support/peers.h"
#include "support/ws_client.h"

namespace ct = cocoon::testing;
namespace json = boost::json;

namespace {

// Drives the server binary's /ws endpoint end to end: each test gets its own broker and server,
// logs in as admin for real tokens, and publishes device readings over MQTT as a device would. The
// fixture's connect reads the first frame as auth.ok and subscribes the client to device rooms
// before a test starts publishing. The tests check which events reach which client: token kinds
// and revocation at the handshake, per-room and broadcast events for readings, thresholds and
// offline marks, and frame loss on a client that stops reading. eventOf pulls the "event" string
// from a JSON frame, and the boost::json accessors throw when it is absent.
std::string eventOf(const std::string& frame) { return std::string(json::parse(frame).at("event").as_string()); }

class WebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = std::make_unique<ct::Broker>();
    // The process id plus this counter gives each fixture's server its own MQTT client id, even
    // when several server instances start within one test process.
    static std::atomic<int> n{0};
    // An offline timeout of 2 s, checked every second, lets the "silent" step see an offline mark
    // within the 10 s each read may wait.
    server = std::make_unique<ct::RunningServer>(std::map<std::string, std::string>{
        {"MQTT", broker->url()},
        {"MQTT_CLIENT_ID", "cocoon-ws-" + std::to_string(::getpid()) + "-" + std::to_string(n++)},
        {"IOTDB_URL", "http://127.0.0.1:1"},
        {"REDIS", "none"},
        {"DEVICE_OFFLINE_TIMEOUT", "2"},
        {"DEVICE_OFFLINE_CHECK_INTERVAL", "1"}});
    // An assertion failing in SetUp ends the test before its body runs, with the server's stderr
    // in the message.
    ASSERT_TRUE(server->ready) << server->process->err();
    admin = ct::login(server->port, "admin", "mave@406");
    ASSERT_FALSE(admin.access.empty());
    // Waits for the server to log its command-topic subscription, taken as the sign that its MQTT
    // session is up before the device client publishes anything.
    ASSERT_TRUE(server->process->waitForErr("MQTT 已订阅 topic=tavo/+/+/+/down/cmd")) << server->process->err();
    device = std::make_unique<ct::MqttClient>(broker->url());
  }

  // With options.reading false it returns straight after the handshake without taking auth.ok, so
  // every frame for that client stays unread. Otherwise each room is subscribed in turn, and the
  // "subscribed" reply is read before the next send.
  std::unique_ptr<ct::WsClient> connect(const std::string& token, std::vector<std::string> rooms = {},
                                        ct::WsClient::Options options = {}) {
    auto c = std::make_unique<ct::WsClient>(server->port, "/ws?token=" + token, options);
    EXPECT_TRUE(c->connected()) << c->error();
    if (!options.reading) return c;
    auto first = c->next();
    EXPECT_TRUE(first && eventOf(*first) == "auth.ok") << (first ? *first : "nothing");
    for (const auto& key : rooms) {
      // A client message is a JSON array of the event name and its data object.
      c->send(R"(["subscribe.device",{"deviceKey":")" + key + "\"}]");
      auto reply = c->next();
      EXPECT_TRUE(reply && eventOf(*reply) == "subscribed");
    }
    return c;
  }

  // Posts as admin and expects 201; returns the new "id", or "" when the body is not a JSON
  // object.
  std::string create(const std::string& path, const std::string& body) {
    auto r = ct::call(server->port, "POST", path, admin.access, body);
    EXPECT_EQ(r.status, 201) << path << " " << r.body;
    return r.json.is_object() ? std::string(r.json.at("id").as_string()) : "";
  }

  std::unique_ptr<ct::Broker> broker;
  std::unique_ptr<ct::RunningServer> server;
  std::unique_ptr<ct::MqttClient> device;
  ct::Tokens admin;
};

TEST_F(WebSocket, LoginTokensAreAcceptedWithTheirClaimsRefreshAndRevokedOnesAreNot) {
  // Here the token travels in the Authorization header, not in the query string.
  ct::WsClient c(server->port, "/ws", {{{"Authorization", "Bearer " + admin.access}}});
  auto ok = c.next();
  ASSERT_TRUE(ok);
  auto v = json::parse(*ok);
  EXPECT_EQ(v.at("event"), "auth.ok");
  const auto& user = v.at("data").at("user").as_object();
  EXPECT_EQ(user.at("username"), "admin");
  EXPECT_EQ(user.at("role"), "admin");
  EXPECT_EQ(user.at("tokenType"), "access");
  EXPECT_EQ(user.at("sub"), json::value(admin.id));
  EXPECT_TRUE(user.at("exp").is_int64() && user.at("iat").is_int64() && user.at("jti").is_string());
  // The handshake passed the global middleware (request log, security headers) but no guard.
  EXPECT_NE(server->logAfter("path=/ws status=101").find("path=/ws status=101"), std::string::npos);

  // The token goes in the "auth.token" query parameter. A refusal counts only when the first frame
  // equals this exact JSON text, key order included, and the server then closes the connection.
  auto refused = [&](const std::string& token) {
    ct::WsClient r(server->port, "/ws?auth.token=" + token);
    auto first = r.next();
    return first && *first == R"({"data":{"ok":false},"event":"auth.fail"})" && r.waitClosed();
  };
  // The refresh token from the same login is refused.
  EXPECT_TRUE(refused(admin.refresh));
  // Logout revokes the access token, so a new connection with it is refused next.
  EXPECT_EQ(ct::call(server->port, "POST", "/api/v1/auth/logout", admin.access).status, 200);
  EXPECT_TRUE(refused(admin.access));
  // The connection opened before the logout stays open.
  device->publish("tavo/farm/house1/k1/up/telemetry", R"({"temperature":20})");
  // Device k1 belongs to no room, yet the client opened before the logout still gets its reading
  // as a broadcast.
  auto reading = c.next();
  ASSERT_TRUE(reading);
  EXPECT_EQ(eventOf(*reading), "telemetry.all");
}

TEST_F(WebSocket, ReadingsAlarmsAndOfflineMarksReachRoomsAndEveryone) {
  // Builds room, device ws1, temperature sensor and a 10..30 threshold, so that 35 is out of range
  // and 20 or 21 are in range.
  std::string room = create("/api/v1/rooms", R"({"name":"蚕室 WS"})");
  std::string dev = create("/api/v1/devices", R"({"deviceKey":"ws1","roomId":")" + room + "\"}");
  std::string sensor = create("/api/v1/sensors", R"({"name":"温度","metric":"temperature","deviceId":")" + dev + "\"}");
  create("/api/v1/thresholds", R"({"sensorId":")" + sensor + R"(","minValue":10,"maxValue":30})");
  // member is subscribed to ws1's room; outsider joins no room and sees only broadcasts.
  auto member = connect(admin.access, {"ws1"});
  auto outsider = connect(admin.access);

  const std::string topic = "tavo/farm/house1/ws1/up/telemetry";
  // Each step lists, in order, the events each client must get. Only the member gets "telemetry"
  // and the ".device" variants, and even the first in-range reading yields recovery events.
  struct Step {
    const char* name;
    std::string body;  // published, or "" to wait for the offline checker
    std::vector<std::string> member, outsider;
  } steps[] = {
      {"in range", R"({"temperature":20})", {"telemetry", "telemetry.all", "alarm.recovery", "alarm.device.recovery"},
       {"telemetry.all", "alarm.recovery"}},
      {"no threshold", R"({"humidity":61.5})", {"telemetry", "telemetry.all"}, {"telemetry.all"}},
      {"out of range", R"({"temperature":35})", {"telemetry", "telemetry.all", "alarm", "alarm.device"}, {"telemetry.all", "alarm"}},
      {"back in range", R"({"temperature":21})",
       {"telemetry", "telemetry.all", "alarm.recovery", "alarm.device.recovery"}, {"telemetry.all", "alarm.recovery"}},
      {"silent", "", {"device.status", "device.status.device"}, {"device.status"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (!s.body.empty()) device->publish(topic, s.body);
    // Reading stops at the expected count or after a 10 s gap, so a missing frame shows up as a
    // shorter list instead of a hang.
    for (auto [client, expected] : {std::pair{member.get(), s.member}, std::pair{outsider.get(), s.outsider}}) {
      std::vector<std::string> got;
      while (got.size() < expected.size()) {
        auto m = client->next(std::chrono::seconds(10));
        if (!m) break;
        got.push_back(eventOf(*m));
      }
      EXPECT_EQ(got, expected);
    }
  }
  // No stray frames after the last step. The outsider needs only 10 ms because the member's 300 ms
  // wait has already passed.
  EXPECT_FALSE(member->next(std::chrono::milliseconds(300)));
  EXPECT_FALSE(outsider->next(std::chrono::milliseconds(10)));
}

TEST_F(WebSocket, AStalledClientDropsFramesWithARecordEachWhileOthersMissNothing) {
  auto fast = connect(admin.access);
  ct::WsClient::Options stalledOptions;
  stalledOptions.reading = false;
  // A 4096-byte receive buffer on a client that does not read fills the server's send path
  // quickly.
  stalledOptions.receiveBuffer = 4096;
  auto stalled = connect(admin.access, {}, stalledOptions);
  // Each publish carries five metrics and is expected to yield five telemetry.all frames: 500 × 5
  // = 2500.
  const int messages = 500, perMessage = 5, total = messages * perMessage;
  std::thread publisher([&] {
    for (int i = 0; i < messages; ++i) {
      // Readings rotate over devices s0..s9 and are paced 3 ms apart, so publishing lasts at least
      // 1.5 s.
      device->publish("tavo/farm/house1/s" + std::to_string(i % 10) + "/up/telemetry",
                      R"({"metrics":{"a":)" + std::to_string(i) + R"(,"b":1,"c":2,"d":3,"e":4}})");
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  int fastGot = 0;
  while (fastGot < total) {
    auto m = fast->next(std::chrono::seconds(10));
    if (!m) break;
    // Only telemetry.all frames are counted; other events are skipped.
    if (eventOf(*m) == "telemetry.all") ++fastGot;
  }
  // The thread must be joined before it is destroyed, even when the loop ended early on a timeout.
  publisher.join();
  EXPECT_EQ(fastGot, total);

  const std::string full = "WARN WebSocket 客户端发送缓冲区满，丢弃消息";
  stalled->resume();
  int stalledGot = 0;
  // Each server warning line of this text stands for one frame dropped for the stalled client.
  auto dropped = [&] { return ct::countLines(server->process->err(), {full}); };
  // Its tiny receive window may leave the server probing at growing
  // intervals: the wait for the next frame is generous.
  while (stalledGot + dropped() < total) {
    auto m = stalled->next(std::chrono::seconds(15));
    if (!m) break;
    if (eventOf(*m) == "telemetry.all") ++stalledGot;
  }
  // Some frames must get through despite the stall, and some must be lost.
  EXPECT_GE(stalledGot, 256);
  EXPECT_LT(stalledGot, total);
  // Every frame either arrived or left its record.
  EXPECT_EQ(stalledGot + dropped(), total) << stalledGot << " received";
  // Once all frames are accounted for, nothing further may arrive.
  EXPECT_FALSE(stalled->next(std::chrono::milliseconds(200)));
}

}  // namespace
