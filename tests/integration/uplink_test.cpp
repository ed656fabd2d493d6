// Uplink handling by the MQTT service in this process, against a fresh
// database: key resolution, reading forms, command responses, infrared
// bookkeeping, thresholds and alarms, offline detection. Every threshold case
// runs twice, one message per batch and all messages in one batch, and both
// must leave the same rows and push the same events.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "database/migrate.h"
#include "service/mqtt.h"
#include "support/test_db.h"
#include "util/runtime.h"

using namespace cocoon;
namespace ct = cocoon::testing;

namespace {

// Records every event in the order pushed.
class RecordingHub : public service::EventHub {
 public:
  void BroadcastTelemetry(const std::string& key, const service::TelemetryEvent& e) override {
    std::string s = "telemetry " + key + " ";
    service::appendJson(s, e);
    add(s);
  }
  void BroadcastAlarm(const service::AlarmEvent& e) override {
    std::string s = "alarm ";
    service::appendJson(s, e);
    add(s);
  }
  void BroadcastDeviceStatus(const std::string& key, const std::string& status) override {
    add("status " + key + " " + status);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // Only the events whose text starts with prefix.
  std::vector<std::string> take(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& e : take()) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

struct Uplinks : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(database::migrate(t.db()), "");
    room = t.scalar("INSERT INTO rooms (name, created_at, updated_at) VALUES ('r', now(), now()) RETURNING id");
    fresh();
  }
  // A new service, as after a restart: empty maps.
  void fresh() {
    service = service::NewMQTTService("mqtt://127.0.0.1:1", t.db(), nullptr, &hub, runtime);
  }
  void send(const std::string& topic, const std::string& payload) {
    std::vector<service::Uplink> batch{{topic, payload, util::Time::now()}};
    service->handleBatch(batch);
  }
  void send(const std::string& payload) { send("tavo/r/g/dev1/up/telemetry", payload); }
  std::string device(const std::string& key, const std::string& model = "", const std::string& name = "d") {
    return t.scalar("INSERT INTO devices (device_key, name, model, room_id, online_status, created_at, updated_at) "
                    "VALUES ('" + key + "', '" + name + "', " + (model.empty() ? "NULL" : "'" + model + "'") + ", '" +
                    room + "', 'online', now(), now()) RETURNING id");
  }
  std::string sensor(const std::string& deviceId, const std::string& metric) {
    return t.scalar("INSERT INTO sensors (name, metric, device_id, created_at) VALUES ('s', '" + metric + "', '" +
                    deviceId + "', now()) RETURNING id");
  }
  std::string threshold(const std::string& sensorId, double min, double max, int debounce, bool enabled = true) {
    return t.scalar("INSERT INTO thresholds (min_value, max_value, debounce_seconds, severity, enabled, sensor_id, "
                    "created_at, updated_at) VALUES (" + std::to_string(min) + ", " + std::to_string(max) + ", " +
                    std::to_string(debounce) + ", 3, " + (enabled ? "true" : "false") + ", '" + sensorId +
                    "', now(), now()) RETURNING id");
  }
  // Stored readings in insertion order, "key metric=value" each.
  std::string readings() {
    return t.scalar("SELECT coalesce(string_agg(device_key || ' ' || metric || '=' || value::text, '; ' ORDER BY ctid), '') "
                    "FROM telemetry");
  }
  std::string alarms() {
    return t.scalar("SELECT coalesce(string_agg(code || (CASE WHEN open THEN ' open' ELSE ' closed' END), '; ' "
                    "ORDER BY triggered_at), '') FROM alarms");
  }

  ct::TestDatabase t;
  util::Runtime runtime{1, 2};
  RecordingHub hub;
  std::unique_ptr<service::MQTTService> service;
  std::string room;
};

}  // namespace

TEST_F(Uplinks, KeyResolution) {
  struct Case {
    const char* topic;
    const char* body;
    const char* key;
  } cases[] = {
      {"tavo/r/g/x/up/telemetry", R"({"deviceKey":"k1","mac":"m","value":1})", "k1"},
      {"tavo/r/g/x/up/telemetry", R"({"deviceKey":"","mac":"AA11","value":1})", "AA11"},
      {"tavo/r/g/x/up/telemetry", R"({"deviceKey":5,"imei":"86G1G2","value":1})", "866162"},
      {"tavo/r/g/x/up/telemetry", R"({"imei":"g1G","value":1})", "g16"},
      {"tavo/r1/g1/dev7/up/telemetry", R"({"value":1})", "dev7"},
      {"tavo/r/g//up/telemetry", R"({"value":1})", "unknown"},
      {"a/b", R"({"value":1})", "unknown"},
      {"a/b/c/d", R"({"mac":null,"value":1})", "d"},
  };
  for (const auto& c : cases) {
    t.exec("DELETE FROM telemetry");
    send(c.topic, c.body);
    EXPECT_EQ(readings(), std::string(c.key) + " value=1") << c.topic << " " << c.body;
  }
}

TEST_F(Uplinks, ReadingForms) {
  struct Case {
    const char* body;
    const char* stored;
  } cases[] = {
      {R"({"source":"command","commandName":"info-all","success":true,"temperature":21.5,"humidity":60})",
       "dev1 temperature=21.5; dev1 humidity=60"},
      {R"({"source":"command","commandName":"info-all","success":"true","temperature":21.5})", ""},
      {R"({"source":"command","commandName":"restart","success":true,"temperature":21.5})", ""},
      {R"({"source":"command","type":"infrared","success":true,"commandName":"x","temperature":1})", ""},
      {R"({"metrics":{"t":"abc"}})", "dev1 t=0"},
      {R"({"metrics":{"t":"NaN"}})", ""},
      {R"({"metrics":{"t":"-nan"}})", ""},
      {R"({"metrics":{"t":"Inf"}})", "dev1 t=Infinity"},
      {R"({"metrics":{"t":"-infinity"}})", "dev1 t=-Infinity"},
      {R"({"metrics":{"t":"1e999"}})", "dev1 t=Infinity"},
      {R"({"metrics":{"t":"0x1.8p1"}})", "dev1 t=3"},
      {R"({"metrics":{"t":"0x10"}})", "dev1 t=0"},
      {R"({"metrics":{"t":" 1"}})", "dev1 t=0"},
      {R"({"metrics":{"t":"-2.5e3"}})", "dev1 t=-2500"},
      {R"({"metrics":{"t":true,"u":null,"v":[1],"w":{}}})", "dev1 t=0; dev1 u=0; dev1 v=0; dev1 w=0"},
      {R"({"data":[{"metric":"t"},{"value":3},5]})", "dev1 t=0"},
      {R"({"data":[{"metric":"a","value":"2"},{"metric":"","value":1},{"metric":"b","value":1.5e2}]})",
       "dev1 a=2; dev1 b=150"},
      {R"({"data":[]})", ""},
      {R"({"value":3})", "dev1 value=3"},
      {R"({"value":null,"metric":"co2"})", "dev1 co2=0"},
      {R"({"onState":true})", "dev1 onState=0"},
      {R"({"humidity":1,"temperature":2,"resetLock":3,"other":4})", "dev1 temperature=2; dev1 humidity=1; dev1 resetLock=3"},
      {R"({"hello":1})", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    t.exec("DELETE FROM telemetry");
    send(c.body);
    EXPECT_EQ(readings(), c.stored) << c.body;
  }
}

TEST_F(Uplinks, MalformedPayloadIsDroppedAndDoesNotMarkOnline) {
  std::string id = device("dev1");
  t.exec("UPDATE devices SET online_status = 'offline'");
  for (const char* body : {"not json", "[1,2]", "\"text\"", "{\"value\":"}) send(body);
  EXPECT_EQ(t.scalar("SELECT online_status FROM devices"), "offline");
  EXPECT_EQ(readings(), "");
  send(R"({"hello":1})");  // matches no form, still marks online
  EXPECT_EQ(t.scalar("SELECT online_status || ' ' || topic || ' ' || (last_seen IS NOT NULL)::text FROM devices"),
            "online tavo/r/g/dev1/up/telemetry true");
  EXPECT_EQ(hub.take("status"), std::vector<std::string>{}) << "coming back online pushes nothing";
}

TEST_F(Uplinks, TelemetryEventsCarryTheReadingAndReceiptTime) {
  send(R"({"metrics":{"t":"Inf"},"x":1})");
  send(R"({"temperature":-0.5})");
  auto events = hub.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].rfind(R"(telemetry dev1 {"deviceKey":"dev1","metric":"t","value":null,"timestamp":")", 0), 0u)
      << events[0];
  EXPECT_NE(events[1].find(R"("metric":"temperature","value":-0.5,"timestamp":")"), std::string::npos) << events[1];
}

TEST_F(Uplinks, InfraredBookkeeping) {
  EXPECT_FALSE(service->GetIRResult("ir1"));
  EXPECT_EQ(service->GetIRLearnedCodes("ir1"), std::vector<std::int64_t>{});
  auto learn = [](int no) {
    return boost::json::value{{"type", "infrared"}, {"action", "learn"}, {"data", {{"no", no}}}};
  };
  const std::string topic = "tavo/r/g/ir1/up/telemetry";
  // The command is refused (no topic yet), but its slot is remembered.
  EXPECT_EQ(service->PublishToDevice("ir1", learn(5)), "设备 ir1 的主题未知，等待设备上报后再发送命令");
  send(topic, R"({"type":"infrared","action":"learn","success":true,"data":{"no":7}})");
  EXPECT_EQ(service->GetIRLearnedCodes("ir1"), (std::vector<std::int64_t>{7})) << "a named slot leaves the pending one";
  send(topic, R"({"type":"infrared","action":"learn","success":true})");
  EXPECT_EQ(service->GetIRLearnedCodes("ir1"), (std::vector<std::int64_t>{5, 7}));
  auto r = service->GetIRResult("ir1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Action, "learn");
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->No, 5);
  send(topic, R"({"type":"infrared","action":"learn","success":true})");
  EXPECT_EQ(service->GetIRResult("ir1")->No, 0) << "the pending slot was used up";

  // Slots 0 and below are not remembered; a failed learn records nothing.
  (void)service->PublishToDevice("ir1", learn(0));
  (void)service->PublishToDevice("ir1", learn(-3));
  send(topic, R"({"type":"infrared","action":"learn","success":false})");
  EXPECT_EQ(service->GetIRResult("ir1")->Success, false);
  EXPECT_EQ(service->GetIRLearnedCodes("ir1").size(), 2u);

  send(topic, R"({"type":"infrared","action":"erase","success":true,"data":{"no":5.9}})");
  EXPECT_EQ(service->GetIRLearnedCodes("ir1"), std::vector<std::int64_t>{}) << "erase forgets every slot";
  EXPECT_EQ(service->GetIRResult("ir1")->No, 5) << "the slot number is cut toward zero";
  EXPECT_EQ(readings(), "") << "infrared results are not readings";

  // Now that the topic is known, the command gets as far as the broker.
  EXPECT_EQ(service->PublishToDevice("ir1", learn(2)), "MQTT 未连接");
}

TEST_F(Uplinks, CommandTopicFromTheDeviceRow) {
  device("dev9");
  EXPECT_EQ(service->PublishToDevice("dev9", boost::json::object{}), "设备 dev9 的主题未知，等待设备上报后再发送命令");
  EXPECT_EQ(service->PublishToDevice("nobody", boost::json::object{}), "设备 nobody 的主题未知，等待设备上报后再发送命令");
  t.exec("UPDATE devices SET topic = 'sensors/dev9' WHERE device_key = 'dev9'");
  EXPECT_EQ(service->PublishToDevice("dev9", boost::json::object{}), "MQTT 未连接") << "topic read from the row";
}

TEST(TopicSwap, Directions) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"tavo/x/y/dev1/up/telemetry", "tavo/x/y/dev1/down/cmd"},
      {"tavo/x/y/dev1/down/cmd", "tavo/x/y/dev1/up/telemetry"},
      {"sensors/dev1", "sensors/dev1"},
      {"tavo/up/telemetry/x/up/telemetry", "tavo/down/cmd/x/up/telemetry"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(service::swapDirection(c.in), c.out) << c.in;
  EXPECT_EQ(service::maskURL("mqtt://edge:zob@127.0.0.1:1883"), "mqtt://edge:xxxxx@127.0.0.1:1883");
  EXPECT_EQ(service::maskURL("mqtt://127.0.0.1:1883"), "mqtt://127.0.0.1:1883");
  EXPECT_TRUE(service::isIRController("GSCU1B-4G", "x"));
  EXPECT_TRUE(service::isIRController("", "1号红外控制器"));
  EXPECT_FALSE(service::isIRController("GSCU1B-4g", "plug"));
}

namespace {
// A threshold scenario: the thresholds of one sensor (dev1.temperature), the
// readings sent, and what must follow.
struct Scenario {
  const char* name;
  std::vector<std::tuple<double, double, int, bool>> thresholds;  // min, max, debounce, enabled
  std::vector<double> readings;
  const char* alarms;               // codes with open/closed, by trigger time
  std::vector<std::string> events;  // alarm events, in order
};
}  // namespace

TEST_F(Uplinks, ThresholdsOneByOneAndBatched) {
  const std::string high = R"({"code":"dev1.temperature.HIGH","title":"temperature 高于阈值",)";
  const std::string recovery =
      R"({"code":"recovery","title":"temperature 恢复正常","message":"","severity":"","deviceKey":"dev1","metric":"temperature"})";
  std::vector<Scenario> scenarios = {
      {"bounds are in range", {{10, 30, 5, true}}, {30, 10}, "", {recovery, recovery}},
      {"high opens once",
       {{10, 30, 5, true}},
       {31.5, 32},
       "dev1.temperature.HIGH open",
       {high + R"("message":"设备 dev1 的 temperature = 31.5（阈值 [10, 30]）","severity":"3","deviceKey":"dev1","metric":"temperature","value":31.5,"thresholdMin":10,"thresholdMax":30})"}},
      {"debounce 0: only the open alarm holds back",
       {{10, 30, 0, true}},
       {31.5, 40, 25, 31.5},
       "dev1.temperature.HIGH closed; dev1.temperature.HIGH open",
       {}},
      {"cool-down outlasts the recovery", {{10, 30, 5, true}}, {31.5, 25, 31.5}, "dev1.temperature.HIGH closed", {}},
      {"low and high both open",
       {{10, 30, 0, true}},
       {5, 35},
       "dev1.temperature.LOW open; dev1.temperature.HIGH open",
       {}},
      {"second threshold closes what the first opened",
       {{10, 20, 5, true}, {0, 30, 5, true}},
       {25},
       "dev1.temperature.HIGH closed",
       {}},
      {"min above max: every value violates",
       {{50, 10, 0, true}},
       {20, 60},
       "dev1.temperature.LOW open; dev1.temperature.HIGH open",
       {}},
      {"zero reading has no value member",
       {{1, 30, 5, true}},
       {0},
       "dev1.temperature.LOW open",
       {R"({"code":"dev1.temperature.LOW","title":"temperature 低于阈值","message":"设备 dev1 的 temperature = 0（阈值 [1, 30]）","severity":"3","deviceKey":"dev1","metric":"temperature","thresholdMin":1,"thresholdMax":30})"}},
      {"disabled threshold is ignored", {{10, 30, 0, false}}, {50, 20}, "", {}},
      {"large numbers in exponent form",
       {{-1e-5, 1.5e6, 0, true}},
       {2e6},
       "dev1.temperature.HIGH open",
       {high + R"("message":"设备 dev1 的 temperature = 2e+06（阈值 [-1e-05, 1.5e+06]）","severity":"3","deviceKey":"dev1","metric":"temperature","value":2000000,"thresholdMin":-0.00001,"thresholdMax":1500000})"}},
  };
  for (const auto& s : scenarios) {
    std::vector<std::string> results[2];
    for (int batched = 0; batched < 2; ++batched) {
      SCOPED_TRACE(std::string(s.name) + (batched ? " (one batch)" : " (one by one)"));
      for (const char* table : {"alarms", "thresholds", "sensors", "devices", "telemetry"}) {
        t.exec(std::string("DELETE FROM ") + table);
      }
      fresh();
      hub.take();
      std::string sensorId = sensor(device("dev1"), "temperature");
      for (const auto& [min, max, debounce, enabled] : s.thresholds) threshold(sensorId, min, max, debounce, enabled);
      std::vector<service::Uplink> batch;
      for (double v : s.readings) {
        std::string body = R"({"metrics":{"temperature":)" + util::formatG(v) + "}}";
        if (v == 2e6) body = R"({"metrics":{"temperature":2e6}})";
        batch.push_back({"tavo/r/g/dev1/up/telemetry", body, util::Time::now()});
        if (!batched) {
          service->handleBatch(batch);
          batch.clear();
        }
      }
      if (batched) service->handleBatch(batch);
      EXPECT_EQ(alarms(), s.alarms);
      auto events = hub.take("alarm ");
      for (auto& e : events) e = e.substr(6);
      if (!s.events.empty()) EXPECT_EQ(events, s.events);
      EXPECT_EQ(t.scalar("SELECT count(*) FROM telemetry"), std::to_string(s.readings.size()));
      EXPECT_EQ(t.scalar("SELECT count(*) FROM alarms WHERE open = (resolved_at IS NOT NULL)"), "0")
          << "closed alarms carry their resolution time";
      results[batched] = events;
    }
    EXPECT_EQ(results[0], results[1]) << s.name << ": batched handling pushes the same events";
  }
}

TEST_F(Uplinks, CoolDownEndsAfterDebounce) {
  std::string sensorId = sensor(device("dev1"), "temperature");
  threshold(sensorId, 10, 30, 1);
  send(R"({"temperature":31})");
  send(R"({"temperature":20})");
  send(R"({"temperature":31})");
  EXPECT_EQ(alarms(), "dev1.temperature.HIGH closed");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  send(R"({"temperature":31})");
  EXPECT_EQ(alarms(), "dev1.temperature.HIGH closed; dev1.temperature.HIGH open");
}

TEST_F(Uplinks, AlarmsOpenedElsewhereAreSeenByTheBatch) {
  std::string sensorId = sensor(device("dev1"), "temperature");
  threshold(sensorId, 10, 30, 0);
  // An open alarm of the same code already stored: no second one; a reading
  // in range closes it, whoever opened it.
  t.exec("INSERT INTO alarms (code, device_key, metric, open, acknowledged, triggered_at) VALUES "
         "('dev1.temperature.HIGH', 'dev1', 'temperature', true, false, now() - interval '1 hour')");
  std::vector<service::Uplink> batch{{"tavo/r/g/dev1/up/telemetry", R"({"temperature":40})", util::Time::now()},
                                     {"tavo/r/g/dev1/up/telemetry", R"({"temperature":20})", util::Time::now()},
                                     {"tavo/r/g/dev1/up/telemetry", R"({"temperature":41})", util::Time::now()}};
  service->handleBatch(batch);
  EXPECT_EQ(alarms(), "dev1.temperature.HIGH closed; dev1.temperature.HIGH open");
  EXPECT_EQ(t.scalar("SELECT value::text FROM alarms WHERE open"), "41");
}

TEST_F(Uplinks, OneBadMessageCostsOnlyItself) {
  std::string sensorId = sensor(device("dev1"), "temperature");
  threshold(sensorId, 10, 30, 0);
  // A key holding a NUL byte breaks the batch's array literal, so its
  // transaction fails; the batch is then handled message by message, which
  // stores what one-by-one handling stores (the key cut at the NUL).
  std::vector<service::Uplink> batch{
      {"tavo/r/g/dev1/up/telemetry", R"({"temperature":40})", util::Time::now()},
      {"tavo/r/g/x/up/telemetry", R"({"deviceKey":"bad\u0000key","temperature":1})", util::Time::now()},
      {"tavo/r/g/dev1/up/telemetry", R"({"temperature":20,"humidity":3})", util::Time::now()}};
  service->handleBatch(batch);
  EXPECT_EQ(readings(), "dev1 temperature=40; bad temperature=1; dev1 temperature=20; dev1 humidity=3");
  EXPECT_EQ(alarms(), "dev1.temperature.HIGH closed");
  auto events = hub.take();
  EXPECT_EQ(events.size(), 6u) << "4 readings, 1 alarm, 1 recovery";
}

TEST_F(Uplinks, OfflineAfterSilence) {
  std::string board = device("board1");
  device("fresh1");
  device("never1");
  device("gone1");
  device("ir1", "GSCU1B-4G");
  device("ir2", "", "2号红外");
  t.exec("UPDATE devices SET last_seen = now() - interval '301 seconds', topic = 'tavo/r/g/' || device_key || '/up/telemetry'");
  t.exec("UPDATE devices SET last_seen = now() - interval '240 seconds' WHERE device_key = 'fresh1'");
  t.exec("UPDATE devices SET last_seen = NULL WHERE device_key = 'never1'");
  t.exec("UPDATE devices SET online_status = 'offline' WHERE device_key = 'gone1'");
  auto status = [&] {
    return t.scalar("SELECT string_agg(device_key || '=' || online_status, ' ' ORDER BY device_key) FROM devices");
  };

  service->checkOffline(std::chrono::seconds(300));
  EXPECT_EQ(status(), "board1=offline fresh1=online gone1=offline ir1=online ir2=online never1=online");
  EXPECT_EQ(hub.take(), std::vector<std::string>{"status board1 offline"});

  // The heartbeat went out (and failed: no broker); the next pass marks the
  // silent controllers offline.
  service->checkOffline(std::chrono::seconds(300));
  EXPECT_EQ(status(), "board1=offline fresh1=online gone1=offline ir1=offline ir2=offline never1=online");
  auto events = hub.take();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"status ir1 offline", "status ir2 offline"}));

  // A controller that answers is online again; when it falls silent later,
  // it first gets a new heartbeat.
  send("tavo/r/g/ir1/up/telemetry", R"({"type":"info"})");
  t.exec("UPDATE devices SET last_seen = now() - interval '301 seconds' WHERE device_key = 'ir1'");
  service->checkOffline(std::chrono::seconds(300));
  EXPECT_EQ(t.scalar("SELECT online_status FROM devices WHERE device_key = 'ir1'"), "online");
  service->checkOffline(std::chrono::seconds(300));
  EXPECT_EQ(t.scalar("SELECT online_status FROM devices WHERE device_key = 'ir1'"), "offline");
}

TEST_F(Uplinks, QueueIsBounded) {
  service::MQTTOptions options;
  options.queueSize = 3;
  service = service::NewMQTTService("mqtt://127.0.0.1:1", t.db(), nullptr, &hub, runtime, options);
  for (int i = 0; i < 10; ++i) service->enqueue({"tavo/r/g/d/up/telemetry", "{}", util::Time::now()});
  EXPECT_EQ(service->queued(), 3u);
}
