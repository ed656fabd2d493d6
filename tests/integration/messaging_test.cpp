// Device messaging through the real server binary, a mosquitto broker of the
// test's own and, where named, the IoTDB fake: readings to alarms and back,
// offline detection with the infrared heartbeat, broker restarts, IoTDB
// writes with their fallback and recovery, and a burst of messages.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>

#include "integration/api.h"
#include "support/peers.h"

namespace ct = cocoon::testing;

namespace {

// Each test gets its own broker and server process. settings() and brokerDownAtStart() are hooks;
// they are called from SetUp, after construction, so subclass overrides take effect.
class Messaging : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = std::make_unique<ct::Broker>();
    // With the broker stopped here no device client is created, so device stays null in those
    // tests.
    if (brokerDownAtStart()) broker->stop();
    // The static counter and the pid give each server a distinct MQTT client id, across tests and
    // across concurrent runs.
    static std::atomic<int> n{0};
    // IOTDB_URL points at port 1 so IoTDB is unreachable unless WithIoTDB replaces it. The short
    // offline timeout and check intervals let offline detection and probes happen within the
    // tests' waits.
    std::map<std::string, std::string> s{{"MQTT", broker->url()},
                                         {"MQTT_CLIENT_ID", "cocoon-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++)},
                                         {"IOTDB_URL", "http://127.0.0.1:1"},
                                         {"REDIS", "none"},
                                         {"DEVICE_OFFLINE_TIMEOUT", "2"},
                                         {"DEVICE_OFFLINE_CHECK_INTERVAL", "1"},
                                         {"IOTDB_PROBE_INTERVAL", "1"}};
    // Subclass settings overwrite these defaults key by key.
    for (auto& [k, v] : settings()) s[k] = v;
    server = std::make_unique<ct::RunningServer>(s);
    ASSERT_TRUE(server->ready) << server->process->err();
    admin = ct::login(server->port, "admin", "mave@406").access;
    if (!brokerDownAtStart()) {
      // Waiting for the subscription log line makes the test's first publish come after the server
      // has subscribed.
      ASSERT_TRUE(server->process->waitForErr("MQTT 已订阅 topic=tavo/+/+/+/down/cmd")) << server->process->err();
      device = std::make_unique<ct::MqttClient>(broker->url());
    }
  }
  virtual std::map<std::string, std::string> settings() { return {}; }
  virtual bool brokerDownAtStart() { return false; }

  ct::ApiResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return ct::call(server->port, method, path, admin, body);
  }
  std::string create(const std::string& path, const std::string& body) {
    auto r = call("POST", path, body);
    EXPECT_EQ(r.status, 201) << path << " " << r.body;
    // Returns "" for a non-object response instead of throwing; the EXPECT above has already
    // recorded the failure.
    return r.json.is_object() ? std::string(r.json.at("id").as_string()) : "";
  }
  // A device with one temperature sensor and one enabled threshold 10..30.
  void sensorBoard(const std::string& key, const std::string& model = "") {
    // The room is created once per test and shared by every board.
    if (room.empty()) room = create("/api/v1/rooms", R"({"name":"蚕室 1"})");
    std::string body = R"({"deviceKey":")" + key + R"(","roomId":")" + room + "\"";
    if (!model.empty()) body += R"(,"model":")" + model + "\"";
    std::string deviceId = create("/api/v1/devices", body + "}");
    std::string sensorId = create("/api/v1/sensors", R"({"name":"温度","metric":"temperature","deviceId":")" + deviceId + "\"}");
    create("/api/v1/thresholds", R"({"sensorId":")" + sensorId + R"(","minValue":10,"maxValue":30})");
  }
  std::string sql(const std::string& q) { return server->database->scalar(q); }
  // Retries until at least times stderr lines contain fragment, or until within runs out (15 s by
  // default).
  bool logShows(const std::string& fragment, int times = 1, std::chrono::seconds within = std::chrono::seconds(15)) {
    return ct::eventually([&] { return ct::countLines(server->process->err(), {fragment}) >= times; }, within);
  }

  std::unique_ptr<ct::Broker> broker;
  std::unique_ptr<ct::RunningServer> server;
  std::unique_ptr<ct::MqttClient> device;
  std::string admin, room;
};

}  // namespace

TEST_F(Messaging, ReadingsOpenAndCloseAlarmsThenTheDeviceGoesOffline) {
  sensorBoard("e2e1");
  const std::string topic = "tavo/farm/house1/e2e1/up/telemetry";
  // Humidity sent as the text "61.5" is still stored. With the 35 and 21 readings that makes the
  // four telemetry rows awaited below.
  device->publish(topic, R"({"temperature":20,"humidity":"61.5"})");
  device->publish(topic, R"({"temperature":35})");
  // 35 is above the 10..30 threshold, so an alarm opens.
  ASSERT_TRUE(logShows("WARN 🔔 ALARM: temperature 高于阈值 (e2e1)")) << server->process->err();
  device->publish(topic, R"({"temperature":21})");
  ASSERT_TRUE(ct::eventually([&] { return sql("SELECT count(*) FROM telemetry") == "4"; }));

  auto alarms = call("GET", "/api/v1/alarms");
  ASSERT_EQ(alarms.status, 200);
  ASSERT_EQ(alarms.json.as_array().size(), 1u) << alarms.body;
  const auto& a = alarms.json.as_array()[0].as_object();
  // The code is "<key>.<metric>.HIGH" and severity is the string "3". The 21 reading closed the
  // alarm and set resolvedAt.
  EXPECT_EQ(a.at("code"), "e2e1.temperature.HIGH");
  EXPECT_EQ(a.at("message"), "设备 e2e1 的 temperature = 35（阈值 [10, 30]）");
  EXPECT_EQ(a.at("severity"), "3");
  EXPECT_EQ(a.at("open"), false);
  EXPECT_TRUE(a.contains("resolvedAt"));
  // The device row records the topic it last reported on.
  EXPECT_EQ(sql("SELECT online_status || ' ' || topic FROM devices"), "online " + topic);

  // Silent for longer than the timeout: offline, once.
  ASSERT_TRUE(logShows("INFO 设备离线 deviceKey=e2e1")) << server->process->err();
  EXPECT_EQ(sql("SELECT online_status FROM devices"), "offline");
  // Waiting past further check intervals shows the offline transition is logged once, not at every
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(ct::countLines(server->process->err(), {"设备离线"}), 1);
  // Any message, even one without a known metric, brings the device back online.
  device->publish(topic, R"({"hello":1})");
  EXPECT_TRUE(ct::eventually([&] { return sql("SELECT online_status FROM devices") == "online"; }));
}

TEST_F(Messaging, SilentInfraredControllerGetsAHeartbeatFirst) {
  // With model GSCU1B-4G the server sends an info query on the device's down/cmd topic, copying
  // the topic segments from the uplink.
  sensorBoard("ir-e2e", "GSCU1B-4G");
  ct::MqttClient listener(broker->url());
  listener.subscribe("tavo/+/+/+/down/cmd");
  device->publish("tavo/a/b/ir-e2e/up/telemetry", R"({"temperature":20})");
  // The payload must start with a messageId field and contain type info.
  ASSERT_TRUE(listener.waitFor([](const ct::ReceivedMessage& m) {
    return m.topic == "tavo/a/b/ir-e2e/down/cmd" && m.payload.find(R"("type":"info")") != std::string::npos &&
           m.payload.rfind(R"({"messageId":")", 0) == 0;
  }, std::chrono::seconds(15)));
  ASSERT_TRUE(logShows("INFO 红外设备心跳 deviceKey=ir-e2e action=\"发送 info 查询\"")) << server->process->err();
  // The server hears its own heartbeat on the downlink topic; that echo must
  // not count as the controller answering.
  ASSERT_TRUE(logShows("INFO 红外设备心跳超时，标记离线 deviceKey=ir-e2e")) << server->process->err();
  // The offline row keeps the uplink topic it last reported on.
  EXPECT_EQ(sql("SELECT online_status || ' ' || topic FROM devices"), "offline tavo/a/b/ir-e2e/up/telemetry");
}

TEST_F(Messaging, ReconnectsAndResubscribesAfterTheBrokerRestarts) {
  sensorBoard("rs1");
  broker->stop();
  // The disconnect must be logged before the restart, so the test knows the connection really
  // dropped.
  ASSERT_TRUE(logShows("WARN MQTT 连接断开")) << server->process->err();
  broker->start();
  // A second subscription line proves the server resubscribed; 30 s allows more time than the
  // default wait.
  ASSERT_TRUE(logShows("MQTT 已订阅 topic=tavo/+/+/+/down/cmd", 2, std::chrono::seconds(30))) << server->process->err();
  // A new client connects to the restarted broker.
  ct::MqttClient again(broker->url());
  again.publish("tavo/a/b/rs1/up/telemetry", R"({"temperature":40})");
  EXPECT_TRUE(logShows("🔔 ALARM: temperature 高于阈值 (rs1)"));
}

// Stops the broker in SetUp, so the server starts without one and device stays null.
class BrokerDownAtStart : public Messaging {
  bool brokerDownAtStart() override { return true; }
};

TEST_F(BrokerDownAtStart, KeepsTryingUntilTheBrokerIsUp) {
  ASSERT_TRUE(logShows("WARN MQTT 启动失败")) << server->process->err();
  // No connection line may appear before the broker starts.
  EXPECT_EQ(ct::countLines(server->process->err(), {"MQTT 已连接"}), 0);
  broker->start();
  ASSERT_TRUE(logShows("INFO MQTT 已连接 url=mqtt://127.0.0.1:", 1, std::chrono::seconds(30))) << server->process->err();
  ASSERT_TRUE(logShows("MQTT 已订阅 topic=tavo/+/+/+/down/cmd"));
  ct::MqttClient client(broker->url());
  // late1 has no row from sensorBoard, yet its "value" reading is still stored under device_key
  // late1.
  client.publish("tavo/a/b/late1/up/telemetry", R"({"value":7})");
  EXPECT_TRUE(ct::eventually([&] { return sql("SELECT count(*) FROM telemetry WHERE device_key = 'late1'") == "1"; }));
}

TEST_F(Messaging, BurstIsHandledAsOneMessageAfterAnother) {
  // 20 boards, each alternating out of range and back 50 times, sent as
  // fast as the client can: however the server groups them, every reading is
  // stored and every violation after a recovery opens an alarm that the next
  // reading closes.
  const int boards = 20, rounds = 50;
  for (int b = 0; b < boards; ++b) sensorBoard("burst" + std::to_string(b));
  // Debounce is set to zero on every threshold so each out-of-range reading can open an alarm.
  server->database->exec("UPDATE thresholds SET debounce_seconds = 0");
  for (int r = 0; r < rounds; ++r) {
    for (int b = 0; b < boards; ++b) {
      std::string topic = "tavo/a/b/burst" + std::to_string(b) + "/up/telemetry";
      // Each round per board sends two metrics, then one in the data-array form: 3 rows, so 20 ×
      // 50 × 3 = 3000 telemetry rows.
      device->publish(topic, R"({"temperature":35,"humidity":50})");
      device->publish(topic, R"({"data":[{"metric":"temperature","value":20}]})");
    }
  }
  ASSERT_TRUE(ct::eventually([&] { return sql("SELECT count(*) FROM telemetry") == std::to_string(boards * rounds * 3); },
                             std::chrono::seconds(60)))
      << sql("SELECT count(*) FROM telemetry");
  // One alarm per out-of-range reading gives 20 × 50 = 1000. All must be closed with resolved_at
  // not before triggered_at, and there must be one distinct code per board.
  EXPECT_EQ(sql("SELECT count(*) FROM alarms"), std::to_string(boards * rounds));
  EXPECT_EQ(sql("SELECT count(*) FROM alarms WHERE open OR resolved_at IS NULL OR resolved_at < triggered_at"), "0");
  EXPECT_EQ(sql("SELECT count(DISTINCT code) FROM alarms"), std::to_string(boards));
}

// The fake member is built before SetUp runs, so settings() can read its URL. Its two trailing
// slashes are stripped, as the logged url in the next test shows.
class WithIoTDB : public Messaging {
 protected:
  std::map<std::string, std::string> settings() override { return {{"IOTDB_URL", fake.url() + "//"}}; }
  // state() parses the peer's JSON state, and statements() counts the statements it recorded.
  boost::json::object state() { return boost::json::parse(fake.state()).as_object(); }
  std::size_t statements() { return state().at("statements").as_array().size(); }
  ct::IoTDBFake fake;
};

TEST_F(WithIoTDB, WritesFallBackAndReturnAfterTheProbe) {
  ASSERT_TRUE(logShows("INFO IoTDB 连接成功 url=" + fake.url() + " database=root.tavo"));
  const std::string topic = "tavo/a/b/x/up/telemetry";
  // The deviceKey d`1 in the payload is used instead of the topic's x, and its backtick is doubled
  // in the series path.
  device->publish(topic, R"({"deviceKey":"d`1","metrics":{"t":1.5e6}})");
  ASSERT_TRUE(ct::eventually([&] { return state().at("points").as_object().contains("root.tavo.telemetry.`d``1`.`t`"); }))
      << fake.state();
  // stmts[1] creates the series and stmts[2] inserts; 1.5e6 is printed as 1.5e+06.
  auto stmts = state().at("statements").as_array();
  EXPECT_EQ(stmts[1], "CREATE TIMESERIES root.tavo.telemetry.`d``1`.`t` WITH DATATYPE=DOUBLE, ENCODING=GORILLA, COMPRESSOR=LZ4");
  EXPECT_EQ(std::string(stmts[2].as_string()).rfind("INSERT INTO root.tavo.telemetry.`d``1`(timestamp, `t`) VALUES(", 0), 0u)
      << stmts[2];
  EXPECT_NE(std::string(stmts[2].as_string()).find(", 1.5e+06)"), std::string::npos) << stmts[2];
  // A successful IoTDB write leaves the PostgreSQL telemetry table empty.
  EXPECT_EQ(sql("SELECT count(*) FROM telemetry"), "0");

  // An empty answer counts as success; the series is not created twice.
  fake.control(R"({"fail":"empty","failOn":"insert"})");
  // With empty answers to inserts the next point adds only one statement, four in all: no second
  // CREATE TIMESERIES.
  device->publish(topic, R"({"deviceKey":"d`1","metrics":{"t":2}})");
  ASSERT_TRUE(ct::eventually([&] { return statements() == 4; }));

  // A failing insert: the reading goes to PostgreSQL and IoTDB is left alone.
  fake.control(R"({"fail":"code507","failOn":"insert"})");
  device->publish(topic, R"({"deviceKey":"d`1","metrics":{"t":3}})");
  // An insert failing with code 507 is logged with the error text, and the reading goes to
  // PostgreSQL.
  ASSERT_TRUE(logShows("WARN IoTDB insert 失败 deviceKey=d`1 metric=t err=\"IoTDB error code=507: x\"")) << server->process->err();
  ASSERT_TRUE(ct::eventually([&] { return sql("SELECT count(*) FROM telemetry") == "1"; }));
  fake.control(R"({"fail":"http500","failOn":"any"})");
  // before counts the statements so far; while every request fails, the reading again goes to
  // PostgreSQL.
  std::size_t before = statements();
  device->publish(topic, R"({"deviceKey":"d`1","metrics":{"t":4}})");
  ASSERT_TRUE(ct::eventually([&] { return sql("SELECT count(*) FROM telemetry") == "2"; }));

  // Once the probe gets an answer, writes return to IoTDB.
  EXPECT_LE(statements(), before + 2) << "only probes reach IoTDB while it is failing";
  fake.control(R"({"fail":null})");
  // With failures cleared, a probe succeeds and logs the recovery.
  ASSERT_TRUE(logShows("INFO IoTDB 已恢复")) << server->process->err();
  device->publish(topic, R"({"deviceKey":"d`1","metrics":{"t":5}})");
  // The new value brings the series to two points, and PostgreSQL stays at two rows.
  ASSERT_TRUE(ct::eventually([&] { return state().at("points").at("root.tavo.telemetry.`d``1`.`t`").as_array().size() == 2; }))
      << fake.state();
  EXPECT_EQ(sql("SELECT count(*) FROM telemetry"), "2");
}

TEST_F(WithIoTDB, FailedSeriesCreationFallsBack) {
  // Series creation failing with HTTP 500 is logged as an ensureTimeseries error; the bare "value"
  // reading under topic key c1 falls back to PostgreSQL.
  fake.control(R"({"fail":"http500","failOn":"create"})");
  device->publish("tavo/a/b/c1/up/telemetry", R"({"value":1})");
  ASSERT_TRUE(logShows("WARN IoTDB ensureTimeseries 失败 deviceKey=c1 metric=value err=\"IoTDB HTTP 500: ")) << server->process->err();
  EXPECT_TRUE(ct::eventually([&] { return sql("SELECT count(*) FROM telemetry") == "1"; }));
}

TEST_F(Messaging, SimulatedDevicesFollowTheFieldContract) {
  // tools/device-sim creates its rows through the API, reports, and answers
  // the commands the control routes send.
  std::string sim = ct::serverBinary();
  // device-sim is looked up in the directory of the server binary, everything up to its last
  // slash.
  sim = sim.substr(0, sim.rfind('/') + 1) + "device-sim";
  // One board, one plug and one IR unit with prefix c give the keys c-board-1, c-plug-1 and
  // c-ir-1. --setup points at the API so the simulator creates its own rows.
  ct::ChildProcess devices(sim, ct::baseEnv(),
                           {"--broker", broker->url(), "--setup", "http://127.0.0.1:" + std::to_string(server->port),
                            "--boards", "1", "--plugs", "1", "--ir", "1", "--interval", "1", "--key-prefix", "c",
                            "--duration", "60"});
  ASSERT_TRUE(devices.waitForErr("3 devices")) << devices.err();
  ASSERT_TRUE(ct::eventually([&] {
    // All three must have reported under tavo/farm/house1/.
    return sql("SELECT count(*) FROM devices WHERE last_seen IS NOT NULL AND topic LIKE 'tavo/farm/house1/%'") == "3";
  }, std::chrono::seconds(20))) << devices.err();
  // idOf looks up a device row id by its key.
  auto idOf = [&](const std::string& key) { return sql("SELECT id FROM devices WHERE device_key = '" + key + "'"); };

  // Each control route must return 200, and the simulator's reply is logged with the command name
  // it carries.
  ASSERT_EQ(call("POST", "/api/v1/devices/" + idOf("c-board-1") + "/gstmb1/info").status, 200);
  EXPECT_TRUE(logShows("INFO 设备命令响应 deviceKey=c-board-1 commandName=info-all"));
  ASSERT_EQ(call("POST", "/api/v1/devices/" + idOf("c-plug-1") + "/plug/on").status, 200);
  EXPECT_TRUE(logShows("INFO 设备命令响应 deviceKey=c-plug-1 commandName=controller-event"));
  // Switching the plug on also produces an onState reading of 1.
  EXPECT_TRUE(ct::eventually([&] {
    return sql("SELECT count(*) FROM telemetry WHERE device_key = 'c-plug-1' AND metric = 'onState' AND value = 1") != "0";
  })) << "the plug reports itself switched on";
  ASSERT_EQ(call("POST", "/api/v1/devices/" + idOf("c-board-1") + "/gstmb1/interval", R"({"interval":7})").status, 200);
  EXPECT_TRUE(logShows("INFO 设备命令响应 deviceKey=c-board-1 commandName=device-timer-interval"));

  std::string ir = idOf("c-ir-1");
  // Learning slot 5: status is polled until hasResult, learnedCodes must be [5], emit logs success
  // for no=5, and erase empties the list.
  ASSERT_EQ(call("POST", "/api/v1/devices/" + ir + "/ir/learn", R"({"no":5})").status, 200);
  EXPECT_TRUE(ct::eventually([&] { return call("GET", "/api/v1/devices/" + ir + "/ir/status").json.as_object().at("hasResult") == true; }));
  auto status = call("GET", "/api/v1/devices/" + ir + "/ir/status");
  EXPECT_EQ(status.json.at("learnedCodes"), boost::json::array{5}) << status.body;
  ASSERT_EQ(call("POST", "/api/v1/devices/" + ir + "/ir/emit", R"({"no":5})").status, 200);
  EXPECT_TRUE(logShows("INFO 红外操作结果 deviceKey=c-ir-1 action=emit success=true no=5"));
  ASSERT_EQ(call("POST", "/api/v1/devices/" + ir + "/ir/erase").status, 200);
  EXPECT_TRUE(ct::eventually([&] { return call("GET", "/api/v1/devices/" + ir + "/ir/status").json.at("learnedCodes").as_array().empty(); }));
}
