// Device control through the real binary and a broker of the test's own: the
// topic and body each route publishes (read back by a subscriber), the
// interval clamp, the infrared slot checks, unknown devices and the answers
// when the broker is away.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "integration/api.h"
#include "support/peers.h"

namespace ct = cocoon::testing;
namespace json = boost::json;

namespace {

// Each test gets its own broker, a server connected to it with Redis off, an admin token, a
// subscriber on every topic and one room for the devices it creates.
class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is static, so with the process id it gives each SetUp a different MQTT client
    // id.
    static std::atomic<int> n{0};
    server = std::make_unique<ct::RunningServer>(std::map<std::string, std::string>{
        {"MQTT", broker.url()},
        {"MQTT_CLIENT_ID", "cocoon-control-" + std::to_string(::getpid()) + "-" + std::to_string(n++)},
        {"IOTDB_URL", "http://127.0.0.1:1"},
        {"REDIS", "none"}});
    ASSERT_TRUE(server->ready) << server->process->err();
    // Commands are sent only after the server has logged its downlink subscription, which it does
    // once its MQTT client is connected.
    ASSERT_TRUE(server->process->waitForErr("MQTT 已订阅 topic=tavo/+/+/+/down/cmd"));
    admin = ct::login(server->port, "admin", "mave@406").access;
    listener = std::make_unique<ct::MqttClient>(broker.url());
    // Subscribing to "#" lets published read back whatever topic a route publishes on.
    listener->subscribe("#");
    room = post("/api/v1/rooms", R"({"name":"r"})").json.at("id").as_string().c_str();
  }
  ct::ApiResponse post(const std::string& path, const std::string& body = "", const std::string& token = "") {
    // An empty token means the call is made as admin.
    return ct::call(server->port, "POST", path, token.empty() ? admin : token, body);
  }
  // A device that has reported once, so that its downlink topic is known.
  std::string reportingDevice(const std::string& key) {
    // Creates the device in the fixture's room, publishes one telemetry message as it, then waits
    // until the server has stored that topic on the device row; the id from the create answer is
    // returned.
    auto r = post("/api/v1/devices", R"({"deviceKey":")" + key + R"(","roomId":")" + room + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    ct::MqttClient device(broker.url());
    device.publish("tavo/s/h/" + key + "/up/telemetry", R"({"hello":1})");
    EXPECT_TRUE(ct::eventually([&] {
      return server->database->scalar("SELECT topic FROM devices WHERE device_key = '" + key + "'") ==
             "tavo/s/h/" + key + "/up/telemetry";
    }));
    return std::string(r.json.at("id").as_string());
  }
  // The next message on topic whose body is not one already seen there.
  json::object published(const std::string& topic) {
    json::object out;
    EXPECT_TRUE(listener->waitFor([&](const ct::ReceivedMessage& m) {
      // seen_ holds every payload already returned on any topic, so a body read once is skipped
      // later even if it arrives on another topic.
      if (m.topic != topic || seen_.count(m.payload)) return false;
      seen_.insert(m.payload);
      // as_object throws if the published body is not a JSON object.
      out = json::parse(m.payload).as_object();
      return true;
    })) << "nothing published on " << topic;
    return out;
  }

  ct::Broker broker;
  std::unique_ptr<ct::RunningServer> server;
  std::unique_ptr<ct::MqttClient> listener;
  std::string admin, room;
  std::set<std::string> seen_;
};

}  // namespace

TEST_F(Control, GenericCommands) {
  // The generic send route publishes to devices/<key>/cmd and answers with the topic and the
  // payload it sent.
  auto r = post("/api/v1/control/send", R"({"deviceKey":"d1","action":"set","value":3})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.at("ok"), true);
  EXPECT_EQ(r.json.at("topic"), "devices/d1/cmd");
  auto sent = published("devices/d1/cmd");
  EXPECT_EQ(sent.at("action"), "set");
  EXPECT_EQ(sent.at("value"), 3);
  std::string ts(sent.at("ts").as_string());
  // Twenty characters is a UTC time to the second ending in Z, with no fractional part.
  EXPECT_EQ(ts.size(), 20u) << "RFC 3339 to the second: " << ts;
  EXPECT_EQ(json::value(sent), r.json.at("payload"));

  // The payload object is merged over the command: its action wins, its numeric ts is replaced by
  // the server's string time, value is present as null when not given, and nested arrays and
  // objects pass through as they are.
  post("/api/v1/control/send", R"({"deviceKey":"d1","action":"set","payload":{"action":"other","ts":5,"n":[1,{"x":2}]}})");
  auto merged = published("devices/d1/cmd");
  EXPECT_EQ(merged.at("action"), "other");
  EXPECT_TRUE(merged.at("ts").is_string());
  EXPECT_EQ(merged.at("value"), nullptr);
  EXPECT_EQ(json::serialize(merged.at("n")), R"([1,{"x":2}])");

  // Missing deviceKey or action and an empty body are checked for their exact error text; a
  // non-string key or a non-object payload only for the 400.
  struct Case {
    const char* body;
    int status;
    const char* error;
  } refused[] = {
      {R"({"deviceKey":"d1"})", 400, "deviceKey/action required"},
      {R"({"action":"x"})", 400, "deviceKey/action required"},
      {"", 400, "EOF"},
      {R"({"deviceKey":5,"action":"x"})", 400, nullptr},
      {R"({"deviceKey":"d","action":"x","payload":[1]})", 400, nullptr},
  };
  for (const auto& c : refused) {
    auto bad = post("/api/v1/control/send", c.body);
    EXPECT_EQ(bad.status, c.status) << c.body;
    if (c.error) {
      EXPECT_EQ(bad.error(), c.error) << c.body;
    }
  }

  // Each batch command gets its own entry in order; the one without a deviceKey carries an empty
  // key and the error while the other two are still published.
  auto batch = post("/api/v1/control/batch",
                    R"({"commands":[{"deviceKey":"a","action":"x"},{"action":"y"},{"deviceKey":"c","action":"z"}]})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  const auto& entries = batch.json.as_array();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].at("topic"), "devices/a/cmd");
  EXPECT_EQ(json::serialize(entries[1]), R"({"deviceKey":"","error":"deviceKey/action required"})");
  EXPECT_EQ(entries[2].at("topic"), "devices/c/cmd");
  // A body without commands, or with null commands, answers with an empty array.
  EXPECT_EQ(post("/api/v1/control/batch", "{}").body, "[]");
  EXPECT_EQ(post("/api/v1/control/batch", R"({"commands":null})").body, "[]");

  // With the broker away the command is reported as failed.
  broker.stop();
  // The disconnect log line shows the server has noticed the broker is gone before the next send
  // is tried.
  ASSERT_TRUE(server->process->waitForErr("MQTT 连接断开"));
  auto down = post("/api/v1/control/send", R"({"deviceKey":"d1","action":"set"})");
  // A single send answers 503 with the publish error, while a batch reports the failure inside its
  // entry; the server also logs a WARN line for the topic.
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.error(), "MQTT 发布失败: MQTT 未连接");
  auto downBatch = post("/api/v1/control/batch", R"({"commands":[{"deviceKey":"d1","action":"x"}]})");
  EXPECT_EQ(downBatch.body, R"([{"deviceKey":"d1","error":"MQTT 未连接"}])");
  EXPECT_NE(server->logAfter("MQTT 发布失败 topic=devices/d1/cmd").find("WARN MQTT 发布失败 topic=devices/d1/cmd error="),
            std::string::npos);
}

TEST_F(Control, DeviceCommandBodies) {
  std::string id = reportingDevice("gst1");
  const std::string down = "tavo/s/h/gst1/down/cmd";
  // The interval cases trace the clamp: 3, a missing interval and the string "600" all give 60,
  // 100000 gives 86400, and 5 is kept.
  struct Case {
    const char* route;
    const char* body;
    const char* sent;  // the published body, "messageId" left out
  } cases[] = {
      {"gstmb1/info", "", R"({"type":"info"})"},
      {"plug/info", "{\"ignored\":1}", R"({"type":"info"})"},
      {"gstmb1/restart", "", R"({"system":"restart","type":"setting"})"},
      {"gstmb1/interval", R"({"interval":3})", R"({"timerEnable":1,"timerInterval":60,"type":"setting"})"},
      {"gstmb1/interval", R"({"interval":100000})", R"({"timerEnable":1,"timerInterval":86400,"type":"setting"})"},
      {"gstmb1/interval", R"({"interval":5})", R"({"timerEnable":1,"timerInterval":5,"type":"setting"})"},
      {"gstmb1/interval", "", R"({"timerEnable":1,"timerInterval":60,"type":"setting"})"},
      {"gstmb1/interval", R"({"interval":"600"})", R"({"timerEnable":1,"timerInterval":60,"type":"setting"})"},
      {"plug/on", "", R"({"key":1,"type":"event"})"},
      {"plug/off", "", R"({"key":0,"type":"event"})"},
      {"plug/statistic", "", R"({"type":"statistic"})"},
      {"ir/learn", R"({"no":248})", R"({"action":"learn","data":{"no":248},"type":"infrared"})"},
      {"ir/emit", R"({"no":1})", R"({"action":"emit","data":{"no":1},"type":"infrared"})"},
      {"ir/cancel", "", R"({"action":"learnCancel","type":"infrared"})"},
      {"ir/erase", "", R"({"action":"erase","type":"infrared"})"},
      {"gstmb1/command", R"({"type":"setting","lux":{"on":true},"n":2})", R"({"lux":{"on":true},"n":2,"type":"setting"})"},
  };
  // Each route's published body on the device's downlink topic must equal the payload echoed in
  // the answer and, without messageId, the expected body.
  for (const auto& c : cases) {
    auto r = post("/api/v1/devices/" + id + "/" + c.route, c.body);
    ASSERT_EQ(r.status, 200) << c.route << " " << r.body;
    EXPECT_EQ(r.json.at("deviceKey"), "gst1");
    auto sent = published(down);
    EXPECT_EQ(json::value(sent), r.json.at("payload")) << c.route;
    // A 13-character messageId is expected exactly for the info, statistic and interval bodies,
    // and is removed before the rest is compared.
    bool hasId = sent.contains("messageId");
    if (hasId) {
      EXPECT_EQ(sent.at("messageId").as_string().size(), 13u) << c.route;
      sent.erase("messageId");
    }
    EXPECT_EQ(hasId, std::string(c.sent).find("\"type\":\"info\"") != std::string::npos ||
                         std::string(c.sent).find("statistic") != std::string::npos ||
                         std::string(c.sent).find("timerInterval") != std::string::npos)
        << c.route;
    EXPECT_EQ(json::value(sent), json::parse(c.sent)) << c.route << " " << c.body;
  }
  // Sends to the board are also logged at INFO with the device key and payload.
  EXPECT_NE(server->logAfter("GSTMB1 命令已发送").find("INFO GSTMB1 命令已发送 deviceKey=gst1 payload="), std::string::npos);
}

TEST_F(Control, RefusalsAndInfraredStatus) {
  std::string ir = reportingDevice("ir1");
  // Slots outside 1-248, a fraction, a string, an empty body, an object without no and an array
  // are all refused with the same 400 on both learn and emit.
  for (const char* body : {R"({"no":0})", R"({"no":249})", R"({"no":1.5})", R"({"no":"5"})", "", "{}", "[1]"}) {
    for (const char* route : {"ir/learn", "ir/emit"}) {
      auto r = post("/api/v1/devices/" + ir + "/" + route, body);
      EXPECT_EQ(r.status, 400) << route << " " << body;
      EXPECT_EQ(r.error(), "no 必须为 1-248 的整数") << route << " " << body;
    }
  }
  // The slot check comes before the device lookup.
  EXPECT_EQ(post("/api/v1/devices/not-a-uuid/ir/learn", R"({"no":0})").error(), "no 必须为 1-248 的整数");

  // A malformed id and a well-formed unknown one are refused with 400 for a command but 404 for
  // the status route.
  for (const char* id : {"not-a-uuid", "00000000-0000-0000-0000-000000000000"}) {
    auto r = post(std::string("/api/v1/devices/") + id + "/plug/on");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "设备不存在");
    auto status = ct::call(server->port, "GET", std::string("/api/v1/devices/") + id + "/ir/status", admin);
    EXPECT_EQ(status.status, 404);
    EXPECT_EQ(status.error(), "设备不存在");
  }
  // A device created but never heard from has no topic yet, so a command to it is refused with
  // 400.
  auto silent = post("/api/v1/devices", R"({"deviceKey":"silent1","roomId":")" + room + "\"}");
  auto unknownTopic = post("/api/v1/devices/" + std::string(silent.json.at("id").as_string()) + "/plug/on");
  EXPECT_EQ(unknownTopic.status, 400);
  EXPECT_EQ(unknownTopic.error(), "设备 silent1 的主题未知，等待设备上报后再发送命令");

  auto status = [&] { return ct::call(server->port, "GET", "/api/v1/devices/" + ir + "/ir/status", admin); };
  // Before any learn the status has no result and no learned codes.
  EXPECT_EQ(status().body, R"({"hasResult":false,"learnedCodes":[]})");
  // Learn into slot 5; the controller confirms without naming the slot.
  ASSERT_EQ(post("/api/v1/devices/" + ir + "/ir/learn", R"({"no":5})").status, 200);
  // The device reports a learn success without a slot; the server ties it to slot 5 from the learn
  // it sent.
  ct::MqttClient device(broker.url());
  device.publish("tavo/s/h/ir1/up/telemetry", R"({"type":"infrared","action":"learn","success":true})");
  ASSERT_TRUE(ct::eventually([&] { return status().body.find("\"hasResult\":true") != std::string::npos; }));
  auto r = status();
  EXPECT_EQ(r.json.at("learnedCodes"), json::array{5});
  EXPECT_EQ(r.json.at("result").at("action"), "learn");
  EXPECT_EQ(r.json.at("result").at("no"), 5);
  // Checking the body's prefix also fixes the member order: hasResult, learnedCodes, then result
  // with action, success, no and timestamp.
  EXPECT_EQ(r.body.find(R"({"hasResult":true,"learnedCodes":[5],"result":{"action":"learn","success":true,"no":5,"timestamp":")"), 0u)
      << r.body;

  // The same learn through the raw command route carries the slot as a
  // number, not an integer: no learn in progress is recorded.
  ASSERT_EQ(post("/api/v1/devices/" + ir + "/gstmb1/command", R"({"type":"infrared","action":"learn","data":{"no":7}})").status, 200);
  device.publish("tavo/s/h/ir1/up/telemetry", R"({"type":"infrared","action":"learn","success":true})");
  // This success is recorded with slot 0, and learnedCodes stays at slot 5 alone.
  ASSERT_TRUE(ct::eventually([&] { return status().json.at("result").at("no") == 0; }));
  EXPECT_EQ(status().json.at("learnedCodes"), json::array{5});

  // Without device:control.
  auto viewer = ct::makeUser(*server, "watcher");
  // A freshly registered viewer is refused with 403 on both a control send and the infrared
  // status.
  EXPECT_EQ(post("/api/v1/control/send", R"({"deviceKey":"d","action":"a"})", viewer.access).status, 403);
  EXPECT_EQ(ct::call(server->port, "GET", "/api/v1/devices/" + ir + "/ir/status", viewer.access).status, 403);
}
