// Rooms, devices, sensors, thresholds, alarms, clips, notifications and
// storage status through the real server binary.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>

#include "integration/api.h"

namespace ct = cocoon::testing;

namespace {

// Fixture that starts a fresh server process for every test and logs in as admin before the test
// body runs. The call, create and sql helpers all work against that one process, so they are only
// usable once SetUp has passed its readiness check. Subclasses change the server's environment by
// overriding settings, which SetUp reads before the process starts.
class Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ct::RunningServer>(settings());
    // If the process never became ready, the test stops here and prints the process's error
    // output, so no helper ever talks to a dead port.
    ASSERT_TRUE(server->ready) << server->process->err();
    // The access token from this login is kept and sent by call whenever no other token is given.
    admin = ct::login(server->port, "admin", "mave@406").access;
  }
  // Extra environment for the server process. It is empty here, and Storage overrides it to put a
  // fake tool on the search path.
  virtual std::map<std::string, std::string> settings() { return {}; }
  // An empty token is replaced by the admin token, so this helper can never send an
  // unauthenticated request. PermissionsPerRoute calls ct::call directly for that case.
  ct::ApiResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                       const std::string& token = "") {
    return ct::call(server->port, method, path, token.empty() ? admin : token, body);
  }
  // EXPECT rather than ASSERT lets the test go on after a failed create. The result is then an
  // empty id, and later calls built on it fail with not-found answers instead of crashing.
  std::string create(const std::string& path, const std::string& body) {
    auto r = call("POST", path, body);
    EXPECT_EQ(r.status, 201) << path << " " << body << " -> " << r.body;
    return r.json.is_object() && r.json.as_object().contains("id") ? std::string(r.json.at("id").as_string()) : "";
  }
  // Runs one query on the server's database and returns a single value as text, so checks compare
  // against strings such as "true" or "1".
  std::string sql(const std::string& q) { return server->database->scalar(q); }

  std::unique_ptr<ct::RunningServer> server;
  std::string admin;
};

}  // namespace

// On create, the server drops a client-sent id, fills defaults, and replaces the false and zero
// threshold values with defaults. The PATCH at the end stores those same false and zero values as
// sent, so the defaulting applies only on create.
TEST_F(Resources, CreateDefaultsAndIgnoredIds) {
  auto room = call("POST", "/api/v1/rooms", R"({"id":"forced","name":"R1"})");
  EXPECT_EQ(room.status, 201);
  EXPECT_NE(room.json.at("id"), "forced");
  EXPECT_EQ(room.json.at("status"), "active");
  std::string roomId(room.json.at("id").as_string());
  // A field the client did not send is left out of the answer entirely rather than written as
  // null.
  EXPECT_EQ(room.body.find("\"code\""), std::string::npos) << "absent optional fields are left out";

  auto device = call("POST", "/api/v1/devices", R"({"deviceKey":"gst-1","roomId":")" + roomId + "\"}");
  EXPECT_EQ(device.json.at("kind"), "sensor");
  EXPECT_EQ(device.json.at("onlineStatus"), "online");
  std::string deviceId(device.json.at("id").as_string());
  std::string sensorId = create("/api/v1/sensors", R"({"name":"t","metric":"temperature","deviceId":")" + deviceId + "\"}");
  auto th = call("POST", "/api/v1/thresholds",
                 R"({"sensorId":")" + sensorId + R"(","enabled":false,"severity":0,"debounceSeconds":0,"minValue":20,"maxValue":28.5})");
  EXPECT_EQ(th.status, 201) << th.body;
  // Here enabled false becomes true, severity 0 becomes 3 and debounceSeconds 0 becomes 5.
  EXPECT_EQ(th.json.at("enabled"), true);
  EXPECT_EQ(th.json.at("severity"), 3);
  EXPECT_EQ(th.json.at("debounceSeconds"), 5);
  // The raw body is searched rather than the parsed number, which pins that the decimal is written
  // back as 28.5.
  EXPECT_NE(th.body.find("\"maxValue\":28.5"), std::string::npos);
  // This checks the stored row, not just the response, so the default really reached the database.
  EXPECT_EQ(sql("SELECT enabled::text FROM thresholds"), "true");
  std::string thId(th.json.at("id").as_string());
  auto off = call("PATCH", "/api/v1/thresholds/" + thId, R"({"enabled":false,"severity":0})");
  EXPECT_EQ(off.json.at("enabled"), false);
  EXPECT_EQ(off.json.at("severity"), 0);
}

// Each case below is a POST that must fail with the given status and text. A null text only
// requires that some error text is present, because those parse messages are not pinned.
TEST_F(Resources, CreateFailures) {
  std::string roomId = create("/api/v1/rooms", R"({"name":"R"})");
  // This seeds the key "dup", so the second case takes the 409 duplicate path instead of the
  // generic 400 failure.
  create("/api/v1/devices", R"({"deviceKey":"dup","roomId":")" + roomId + "\"}");
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"/api/v1/devices", R"({"name":"x"})", 400, "deviceKey 不能为空"},
      {"/api/v1/devices", R"({"deviceKey":"dup","roomId":")" + roomId + "\"}", 409, "deviceKey already exists"},
      {"/api/v1/devices", R"({"deviceKey":"new"})", 400, "创建失败"},
      {"/api/v1/devices", R"({"deviceKey":"new2","roomId":"not-a-uuid"})", 400, "创建失败"},
      {"/api/v1/sensors", R"({"name":"s"})", 400, "创建失败"},
      {"/api/v1/thresholds", R"({"minValue":1})", 400, "创建失败"},
      {"/api/v1/rooms", R"({"name":"x","stage":")" + std::string(33, 's') + "\"}", 400, "创建失败"},
      {"/api/v1/rooms", "", 400, "EOF"},
      {"/api/v1/rooms", R"({"capacity":"ten"})", 400, nullptr},
      {"/api/v1/rooms", "[]", 400, nullptr},
  };
  for (const auto& k : cases) {
    auto r = call("POST", k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.path << " " << k.body;
    // For body-type mismatches and non-object bodies, only the presence of an error is checked.
    if (k.error) {
      EXPECT_EQ(r.error(), k.error) << k.body;
    } else {
      EXPECT_FALSE(r.error().empty()) << k.body;
    }
  }
}

TEST_F(Resources, PatchRules) {
  // Create stores the client's timestamps as sent. The checks below rely on createdAt keeping this
  // seeded value through every PATCH.
  std::string roomId = create("/api/v1/rooms", R"({"name":"before","createdAt":"2020-01-01T00:00:00Z","updatedAt":"2020-01-01T00:00:00Z"})");
  std::string other = create("/api/v1/rooms", R"({"name":"other"})");
  std::string path = "/api/v1/rooms/" + roomId;

  // The id and createdAt in this body are dropped without an error. The name still applies, and
  // updatedAt moves away from the seeded value.
  auto filtered = call("PATCH", path, R"({"id":"x","createdAt":"1970-01-01T00:00:00Z","name":"A"})");
  EXPECT_EQ(filtered.status, 200);
  EXPECT_EQ(filtered.json.at("id"), boost::json::value(roomId));
  EXPECT_EQ(filtered.json.at("name"), "A");
  EXPECT_EQ(filtered.json.at("createdAt"), "2020-01-01T00:00:00Z");
  EXPECT_NE(filtered.json.at("updatedAt"), "2020-01-01T00:00:00Z");

  // The key and the two times are skipped by the column a name maps to,
  // whatever its spelling; the rest of the body still applies.
  auto respelled = call("PATCH", path,
                        R"({"Id":")" + other + R"(","created_at":"1970-01-01T00:00:00Z","CreatedAt":"1970-01-01T00:00:00Z",)"
                        R"("updated_at":"1970-01-01T00:00:00Z","\u0130d":"x","name":"A"})");
  EXPECT_EQ(respelled.status, 200) << respelled.body;
  EXPECT_EQ(respelled.json.at("id"), boost::json::value(roomId));
  // The "Id" key in the body pointed at the other room. The row is still found under its own id,
  // so that key was not applied.
  EXPECT_EQ(sql("SELECT count(*) FROM rooms WHERE id = '" + roomId + "'"), "1") << "the key never moves";
  EXPECT_EQ(sql("SELECT extract(year FROM created_at)::int FROM rooms WHERE id = '" + roomId + "'"), "2020");
  EXPECT_NE(sql("SELECT extract(year FROM updated_at)::int FROM rooms WHERE id = '" + roomId + "'"), "1970");

  // This snapshot lets the no-op PATCHes below be checked against the database, not just against
  // the response.
  std::string before = sql("SELECT updated_at::text FROM rooms WHERE id = '" + roomId + "'");
  // An empty object and JSON null both mean there is nothing to change. The server answers 200
  // with the current row.
  for (const char* noop : {"{}", "null"}) {
    auto r = call("PATCH", path, noop);
    EXPECT_EQ(r.status, 200) << noop;
    EXPECT_EQ(r.json.at("name"), "A");
  }
  EXPECT_EQ(sql("SELECT updated_at::text FROM rooms WHERE id = '" + roomId + "'"), before) << "no UPDATE ran";

  // Unlike the spellings skipped above, "ID" makes the whole PATCH fail. An unknown column, a
  // wrongly typed value and a 40-character stage fail the same way.
  struct Case {
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"ID":"x"})", 400, "更新失败"},
      {R"({"name":"B","noSuchColumn":1})", 400, "更新失败"},
      {R"({"capacity":"lots"})", 400, "更新失败"},
      {R"({"stage":")" + std::string(40, 'x') + "\"}", 400, "更新失败"},
      {"", 400, "EOF"},
      {"[1]", 400, nullptr},
  };
  for (const auto& k : cases) {
    auto r = call("PATCH", path, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    if (k.error) {
      EXPECT_EQ(r.error(), k.error) << k.body;
    }
  }
  // The row still has name A and no stage ("-" comes from coalesce), so none of the failing
  // PATCHes applied any part of its body.
  EXPECT_EQ(sql("SELECT name || coalesce(stage, '-') FROM rooms WHERE id = '" + roomId + "'"), "A-");

  // Both devices sit in the same room, so renaming d1 to k2 below collides with an existing key.
  std::string d1 = create("/api/v1/devices", R"({"deviceKey":"k1","roomId":")" + roomId + "\"}");
  create("/api/v1/devices", R"({"deviceKey":"k2","roomId":")" + roomId + "\"}");
  auto moved = call("PATCH", "/api/v1/devices/" + d1, R"({"roomId":")" + other + "\"}");
  EXPECT_EQ(moved.json.at("roomId"), boost::json::value(other));
  // A key clash on PATCH gives 400 with the generic update text, not the 409 that create uses for
  // a duplicate key.
  auto clash = call("PATCH", "/api/v1/devices/" + d1, R"({"deviceKey":"k2"})");
  EXPECT_EQ(clash.status, 400);
  EXPECT_EQ(clash.error(), "更新失败");
  auto badRef = call("PATCH", "/api/v1/devices/" + d1, R"({"roomId":"not-a-uuid"})");
  EXPECT_EQ(badRef.status, 400);
  EXPECT_EQ(badRef.error(), "更新失败");
  // The clash and the bad room reference both left d1's key unchanged.
  EXPECT_EQ(sql("SELECT device_key FROM devices WHERE id = '" + d1 + "'"), "k1");
}

// Each area gets the same not-found text for an all-zero UUID, a malformed id and a bare number.
// Alarms are checked through ack and clip instead of PATCH and DELETE.
TEST_F(Resources, NotFoundTextsAndDelete) {
  struct Area {
    const char* path;
    const char* text;
  } areas[] = {{"/api/v1/rooms/", "room not found"},
               {"/api/v1/devices/", "device not found"},
               {"/api/v1/sensors/", "sensor not found"},
               {"/api/v1/thresholds/", "threshold not found"},
               {"/api/v1/alarms/", "alarm not found"}};
  for (const auto& a : areas) {
    for (const char* id : {"00000000-0000-0000-0000-000000000000", "not-a-uuid", "12"}) {
      std::string p = std::string(a.path) + id;
      EXPECT_EQ(call("GET", p).error(), a.text) << p;
      if (std::string(a.path) != "/api/v1/alarms/") {
        // "{malformed" cannot be parsed as JSON. Getting the not-found text therefore shows that
        // the body is never read when the id is unknown.
        EXPECT_EQ(call("PATCH", p, "{malformed").error(), a.text) << "the lookup comes before the body: " << p;
        EXPECT_EQ(call("DELETE", p).error(), a.text) << p;
      } else {
        EXPECT_EQ(call("POST", p + "/ack").error(), a.text);
        EXPECT_EQ(call("GET", p + "/clip").error(), a.text);
      }
    }
  }
  // A room that still has a device can be deleted, and the answer carries only its id.
  std::string roomId = create("/api/v1/rooms", R"({"name":"gone"})");
  create("/api/v1/devices", R"({"deviceKey":"stays","roomId":")" + roomId + "\"}");
  auto del = call("DELETE", "/api/v1/rooms/" + roomId);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"id\":\"" + roomId + "\"}");
  EXPECT_EQ(call("DELETE", "/api/v1/rooms/" + roomId).status, 404);
  // After the delete, the device still holds the removed room's id.
  EXPECT_EQ(sql("SELECT room_id::text FROM devices WHERE device_key = 'stays'"), roomId);
}

// Ids that cannot be text in the database (bytes that are not UTF-8, a NUL)
// are ids like any other malformed one: not found, and no query runs.
TEST_F(Resources, IdsThatAreNotUtf8AreNotFound) {
  // The alarm is inserted straight into the database so that its id is real. Adding a NUL to that
  // id must still not find it.
  std::string roomId = create("/api/v1/rooms", R"({"name":"R"})");
  std::string alarmId = sql("INSERT INTO alarms (triggered_at) VALUES (now()) RETURNING id");
  std::string userId = sql("SELECT id FROM users WHERE username = 'admin'");
  struct Route {
    const char* method;
    std::string prefix, suffix;
    const char* text;
  } routes[] = {
      {"GET", "/api/v1/rooms/", "", "room not found"},         {"PATCH", "/api/v1/rooms/", "", "room not found"},
      {"DELETE", "/api/v1/rooms/", "", "room not found"},      {"GET", "/api/v1/devices/", "", "device not found"},
      {"PATCH", "/api/v1/devices/", "", "device not found"},   {"DELETE", "/api/v1/devices/", "", "device not found"},
      {"GET", "/api/v1/sensors/", "", "sensor not found"},     {"PATCH", "/api/v1/sensors/", "", "sensor not found"},
      {"GET", "/api/v1/thresholds/", "", "threshold not found"},
      {"DELETE", "/api/v1/thresholds/", "", "threshold not found"},
      {"GET", "/api/v1/alarms/", "", "alarm not found"},       {"POST", "/api/v1/alarms/", "/ack", "alarm not found"},
      {"POST", "/api/v1/alarms/", "/resolve", "alarm not found"},
      {"GET", "/api/v1/alarms/", "/clip", "alarm not found"},  {"GET", "/api/v1/users/", "", "user not found"},
      {"PATCH", "/api/v1/users/", "", "user not found"},      {"GET", "/api/v1/devices/", "/ir/status", "设备不存在"},
  };
  // These path segments decode to bytes that are not valid UTF-8, or to a real id followed by NUL.
  // A server that cut the id at the NUL would find the row, so these ids test that it does not.
  const std::string ids[] = {"%ff", "%C3%28", "%ED%A0%80", "\xff", "%C0%AF", roomId + "%00", alarmId + "%00x",
                             userId + "%00"};
  for (const auto& r : routes) {
    for (const auto& id : ids) {
      std::string target = r.prefix + id + r.suffix;
      // PATCH gets a valid body, so any 404 comes from the id and not from body parsing.
      auto res = call(r.method, target, r.method == std::string("PATCH") ? R"({"name":"x"})" : "");
      EXPECT_EQ(res.status, 404) << r.method << " " << target << " -> " << res.body;
      EXPECT_EQ(res.error(), r.text) << r.method << " " << target;
    }
  }
  // The server's output must contain no "ERROR", which shows that no statement failed in the
  // database.
  EXPECT_EQ(server->process->out().find("ERROR"), std::string::npos) << "no statement failed:\n"
                                                                     << server->process->out();
  // The PATCH sent with roomId plus NUL did not rename the real room.
  EXPECT_EQ(sql("SELECT name FROM rooms WHERE id = '" + roomId + "'"), "R");
}

// Statement failures inside the database must come back as errors, not as not-found or success.
// Triggers make single statements fail while the connection stays up.
TEST_F(Resources, DatabaseFailuresAreNotDisguised) {
  std::string roomId = create("/api/v1/rooms", R"({"name":"locked"})");
  // This trigger function always raises, so any statement on a table it is attached to fails.
  server->database->exec(R"(CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql)");
  server->database->exec("CREATE TRIGGER no_delete BEFORE DELETE ON rooms FOR EACH ROW EXECUTE FUNCTION refuse()");
  auto del = call("DELETE", "/api/v1/rooms/" + roomId);
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(del.error(), "删除失败");

  std::string alarmId = sql("INSERT INTO alarms (triggered_at) VALUES (now()) RETURNING id");
  server->database->exec("CREATE TRIGGER no_update BEFORE UPDATE ON alarms FOR EACH ROW EXECUTE FUNCTION refuse()");
  // Ack and resolve report a failed UPDATE as 400 with the update text, while the failed DELETE
  // above gave 500.
  for (const char* action : {"/ack", "/resolve"}) {
    auto r = call("POST", "/api/v1/alarms/" + alarmId + action);
    EXPECT_EQ(r.status, 400) << action;
    EXPECT_EQ(r.error(), "更新失败") << action;
  }

  server->database->exec("ALTER TABLE sensors RENAME TO sensors_away");
  auto list = call("GET", "/api/v1/sensors");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.error(), "查询失败");
  // With the table renamed, even a well-formed id gives 500 with the query text instead of a
  // not-found answer.
  auto get = call("GET", "/api/v1/sensors/00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(get.error(), "查询失败");
  EXPECT_EQ(call("GET", "/api/v1/sensors/not-a-uuid").status, 500) << "the query fails before the id is looked at";
}

// The kind filter matches exactly, an empty filter means no filter, and lists are ordered newest
// first.
TEST_F(Resources, ListsOrderAndFilter) {
  std::string roomId = create("/api/v1/rooms", R"({"name":"R"})");
  // "sensor" and "Sensor" are created as separate kinds. Each filter then matching exactly one
  // device shows the comparison is case-sensitive.
  for (const char* kind : {"sensor", "Sensor", "plug", "ir"}) {
    create("/api/v1/devices", std::string(R"({"deviceKey":"dev-)") + kind + R"(","kind":")" + kind +
                                  R"(","roomId":")" + roomId + "\"}");
  }
  auto count = [&](const std::string& q) { return call("GET", "/api/v1/devices" + q).json.as_array().size(); };
  EXPECT_EQ(count("?kind=sensor"), 1u);
  EXPECT_EQ(count("?kind=Sensor"), 1u);
  // An empty kind parameter returns all four devices, the same as no parameter.
  EXPECT_EQ(count("?kind="), 4u);
  EXPECT_EQ(count(""), 4u);
  EXPECT_EQ(count("?kind=fan"), 0u);
  auto all = call("GET", "/api/v1/devices");
  EXPECT_EQ(all.json.as_array()[0].at("deviceKey"), "dev-ir") << "newest first";
  // An empty list is written as [] rather than null.
  EXPECT_EQ(call("GET", "/api/v1/thresholds").body, "[]");
}

TEST_F(Resources, Alarms) {
  // This inserts 600 alarms, c1 to c600, one minute apart. Even numbers are open, so 300 alarms
  // are open.
  server->database->exec(
      "INSERT INTO alarms (code, open, triggered_at, device_key) SELECT 'c' || g, g % 2 = 0, "
      "timestamp '2026-01-01' + g * interval '1 minute', 'dev' FROM generate_series(1, 600) g");
  auto list = call("GET", "/api/v1/alarms");
  // The list is capped at 500 and ordered by newest trigger time. It starts at c600 and ends at
  // c101, because 600 - 499 = 101.
  ASSERT_EQ(list.json.as_array().size(), 500u);
  EXPECT_EQ(list.json.as_array()[0].at("code"), "c600");
  EXPECT_EQ(list.json.as_array()[499].at("code"), "c101");
  auto open = call("GET", "/api/v1/alarms?openOnly=true");
  EXPECT_EQ(open.json.as_array().size(), 300u);
  for (const auto& a : open.json.as_array()) EXPECT_EQ(a.at("open"), true);
  // Only the exact value "true" turns the filter on. "1" and "TRUE" return the unfiltered 500.
  EXPECT_EQ(call("GET", "/api/v1/alarms?openOnly=1").json.as_array().size(), 500u);
  EXPECT_EQ(call("GET", "/api/v1/alarms?openOnly=TRUE").json.as_array().size(), 500u);

  std::string id = sql("SELECT id FROM alarms WHERE code = 'c600'");
  // Ack does not read the body, so any text is accepted. Acknowledging leaves the alarm open.
  auto ack = call("POST", "/api/v1/alarms/" + id + "/ack", "anything at all");
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.json.at("acknowledged"), true);
  EXPECT_EQ(ack.json.at("open"), true);
  EXPECT_TRUE(ack.json.as_object().contains("acknowledgedAt"));
  auto resolved = call("POST", "/api/v1/alarms/" + id + "/resolve");
  EXPECT_EQ(resolved.json.at("open"), false);
  EXPECT_EQ(resolved.json.at("acknowledged"), true);
  EXPECT_TRUE(resolved.json.as_object().contains("resolvedAt"));
  // c598 is even, so it is still open. Resolving it without an ack leaves acknowledged false and
  // omits acknowledgedAt.
  std::string other = sql("SELECT id FROM alarms WHERE code = 'c598'");
  auto onlyResolved = call("POST", "/api/v1/alarms/" + other + "/resolve");
  EXPECT_EQ(onlyResolved.json.at("acknowledged"), false);
  EXPECT_FALSE(onlyResolved.json.as_object().contains("acknowledgedAt"));

  // Two clips belong to the alarm and one to a different alarm id. The clip list is ordered by
  // latest start, so the 11:00 clip comes first.
  server->database->exec("INSERT INTO video_clips (camera_id, alarm_id, start_at, trigger) VALUES "
                         "('1', '" + id + "', '2026-01-01 10:00:00+00', 'alarm'), "
                         "('1', '" + id + "', '2026-01-01 11:00:00+00', 'alarm'), "
                         "('1', 'someone-else', '2026-01-01 12:00:00+00', 'alarm')");
  auto clips = call("GET", "/api/v1/alarms/" + id + "/clip");
  ASSERT_EQ(clips.json.as_array().size(), 2u);
  const auto& first = clips.json.as_array()[0];
  EXPECT_EQ(first.at("startAt"), "2026-01-01T11:00:00Z");
  std::string playback(first.at("playbackUrl").as_string());
  // The playback address must begin with the clip's stream path and carry an expiresAt query
  // parameter.
  EXPECT_EQ(playback.rfind("/api/v1/video/clips/" + std::to_string(first.at("id").as_int64()) + "/stream?expiresAt=", 0), 0u)
      << "a signed address: " << playback;
  // The inserted clips set no format, and the answer gives it as an empty string.
  EXPECT_EQ(first.at("format"), "");
  EXPECT_EQ(call("GET", "/api/v1/alarms/" + other + "/clip").body, "[]");
  // The upper-case id still passes the alarm lookup, since the answer is an empty list and not the
  // not-found error. It matches no clip, though.
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(call("GET", "/api/v1/alarms/" + upper + "/clip").body, "[]") << "clips compare the alarm id as text";
}

// Each case pins the exact status and error text for one role and route, where an empty text means
// no error. The viewer may read lists and post notifications but may not write rooms or sensors,
// or ack alarms.
TEST_F(Resources, PermissionsPerRoute) {
  auto viewer = ct::makeUser(*server, "vera").access;
  auto farmer = ct::makeUser(*server, "fred", "farmer").access;
  std::string alarmId = sql("INSERT INTO alarms (triggered_at) VALUES (now()) RETURNING id");
  struct Case {
    std::string token;
    const char* method;
    std::string path;
    int status;
    const char* error;
  } cases[] = {
      {viewer, "POST", "/api/v1/rooms", 403, "权限不足，需要：room:write"},
      {viewer, "POST", "/api/v1/sensors", 403, "权限不足，需要：room:write"},
      {viewer, "GET", "/api/v1/sensors", 200, ""},
      {viewer, "GET", "/api/v1/devices", 200, ""},
      {farmer, "GET", "/api/v1/thresholds", 403, "权限不足，需要：threshold:read"},
      {farmer, "POST", "/api/v1/alarms/" + alarmId + "/ack", 200, ""},
      {viewer, "POST", "/api/v1/alarms/" + alarmId + "/ack", 403, "权限不足，需要：alarm:ack"},
      {viewer, "POST", "/api/v1/notifications", 201, ""},
      {viewer, "GET", "/api/v1/rooms", 200, ""},
      {"", "GET", "/api/v1/rooms", 401, "未提供认证信息"},
  };
  for (const auto& k : cases) {
    // This calls ct::call directly because the fixture's call would swap the empty token for
    // admin. Every POST sends "{}".
    auto r = ct::call(server->port, k.method, k.path, k.token, std::string(k.method) == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r.error(), k.error) << k.method << " " << k.path;
  }
}

// An empty object is enough to create a notification. Every text field then comes back as "", in a
// fixed key order, which is why the raw body is checked.
TEST_F(Resources, Notifications) {
  EXPECT_EQ(call("GET", "/api/v1/notifications").body, "[]");
  auto first = call("POST", "/api/v1/notifications", "{}");
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body.find(R"({"id":")"), 0u);
  EXPECT_NE(first.body.find(R"(","channel":"","target":"","title":"","body":"","createdAt":")"), std::string::npos);
  std::set<std::string> ids;
  for (int i = 1; i <= 500; ++i) {
    auto r = call("POST", "/api/v1/notifications", R"({"title":"n)" + std::to_string(i) + "\"}");
    ids.insert(std::string(r.json.at("id").as_string()));
  }
  // Five hundred creates give five hundred distinct ids.
  EXPECT_EQ(ids.size(), 500u) << "ids are distinct";
  auto list = call("GET", "/api/v1/notifications");
  // The list is capped at 200 and newest first, so it runs from n500 down to n301 (500 - 199 =
  // 301).
  ASSERT_EQ(list.json.as_array().size(), 200u);
  EXPECT_EQ(list.json.as_array()[0].at("title"), "n500");
  EXPECT_EQ(list.json.as_array()[199].at("title"), "n301");
  // A non-string title is refused with 400.
  EXPECT_EQ(call("POST", "/api/v1/notifications", R"({"title":5})").status, 400);
}

namespace {
// Puts a fake ceph script in a temporary directory at the front of the server's PATH. The script
// logs each call's arguments to "calls", exits 1 if <step>.fail exists, prints <step>.out if
// present, and otherwise prints a default JSON object.
class Storage : public Resources {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test runs from sharing one directory.
    dir = std::filesystem::temp_directory_path() / ("fake-ceph-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "ceph") << R"(#!/bin/sh
# Answers like the ceph tool; what each command does comes from files beside it.
here=$(dirname "$0")
case "$1" in
  df) step=df ;;
  osd) step=osd ;;
  health) step=health ;;
esac
echo "$*" >> "$here/calls"
if [ -f "$here/$step.fail" ]; then exit 1; fi
if [ -f "$here/$step.out" ]; then cat "$here/$step.out"; exit 0; fi
echo '{"status":"HEALTH_OK","stats":{"total_bytes":12345678901234,"ratio":0.5}}'
)";
    // Owner read, write and execute rights make the script runnable. Without them the server could
    // not start it.
    std::filesystem::permissions(dir / "ceph", std::filesystem::perms::owner_all);
    // The base SetUp runs last, so the script already exists when the server starts with the PATH
    // from settings.
    Resources::SetUp();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::map<std::string, std::string> settings() override {
    // The fake directory goes in front of the inherited PATH, so its ceph is found first.
    return {{"PATH", dir.string() + ":" + std::string(std::getenv("PATH"))}};
  }
  std::filesystem::path dir;
};
}  // namespace

// The three commands run in the order df, osd tree, health. The response nests each command's
// output under df, health and osdTree. Keys come back in a different order than the script printed
// them, so the output is parsed and written out again rather than passed through as text.
TEST_F(Storage, RunsTheThreeCommandsInOrder) {
  auto ok = call("GET", "/api/v1/storage/ceph");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string obj = R"({"stats":{"ratio":0.5,"total_bytes":12345678901234},"status":"HEALTH_OK"})";
  EXPECT_EQ(ok.body, R"({"df":)" + obj + R"(,"health":)" + obj + R"(,"osdTree":)" + obj + "}");
  std::ifstream calls(dir / "calls");
  std::string all((std::istreambuf_iterator<char>(calls)), {});
  EXPECT_EQ(all, "df --format json\nosd tree --format json\nhealth --format json\n");

  std::filesystem::remove(dir / "calls");
  // A failing osd step gives 503, names the command and its exit status, and stops before health
  // runs.
  std::ofstream(dir / "osd.fail") << "";
  auto failed = call("GET", "/api/v1/storage/ceph");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.error(), "ceph osd tree 失败: exit status 1");
  std::ifstream calls2(dir / "calls");
  std::string two((std::istreambuf_iterator<char>(calls2)), {});
  EXPECT_EQ(two.find("health"), std::string::npos) << "ceph health is not run after a failure";

  std::filesystem::remove(dir / "osd.fail");
  // Health output that is not JSON gives 500 with the parse-failure prefix. "[1,2]" is valid JSON,
  // yet it is also refused with 500.
  std::ofstream(dir / "health.out") << "HEALTH_WARN clock skew";
  auto garbled = call("GET", "/api/v1/storage/ceph");
  EXPECT_EQ(garbled.status, 500);
  EXPECT_EQ(garbled.error().rfind("解析 ceph health 失败: ", 0), 0u) << garbled.error();
  std::ofstream(dir / "health.out") << "[1,2]";
  EXPECT_EQ(call("GET", "/api/v1/storage/ceph").status, 500);
}

// This runs with the fixture's default environment. The first command, df, is expected to fail,
// and the request ends there with 503.
TEST_F(Resources, StorageWithoutTheCephTool) {
  auto r = call("GET", "/api/v1/storage/ceph");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error().rfind("ceph df 失败: ", 0), 0u) << r.error();
}
