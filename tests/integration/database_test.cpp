// The data layer, migration and seeding against a real PostgreSQL.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "database/init.h"
#include "database/migrate.h"
#include "integration/server.h"
#include "model/json.h"
#include "model/models.h"
#include "support/test_db.h"

using namespace cocoon;
using namespace cocoon::model;
using cocoon::testing::TestDatabase;

namespace {

// The schema written out by hand, table by table, column by column:
// "column type default". Compared with what the database reports.
const char* kExpectedColumns = R"(alarms: id uuid gen_random_uuid() | code text | title text | message text | severity text | open boolean true | acknowledged boolean false | acknowledged_at timestamptz | triggered_at timestamptz | resolved_at timestamptz | device_key text | metric text | value numeric | threshold_min numeric | threshold_max numeric
audit_logs: id uuid gen_random_uuid() | user_id uuid | username text | action text | resource text | target_id text | description text | ip_address text | user_agent text | metadata jsonb | created_at timestamptz
cameras: id bigint nextval('cameras_id_seq'::regclass) | room_id text | code varchar(64) | name varchar(128) | rtsp_url varchar(512) | http_url varchar(512) | username varchar(64) | password_enc varchar(255) | position varchar(255) | resolution varchar(32) | fps bigint | is_online boolean true | gb_device_id varchar(20) | gb_channel_id varchar(20) | gb_manufacturer varchar(64) | manufacturer_id varchar(64) | created_at timestamptz | updated_at timestamptz
devices: id uuid gen_random_uuid() | device_key text | name text | kind text 'sensor'::text | model text | firmware text | online_status text 'online'::text | last_seen timestamptz | room_id uuid | topic text | created_at timestamptz | updated_at timestamptz
permissions: id uuid gen_random_uuid() | code text | name text | description text | created_at timestamptz
role_permissions: id uuid gen_random_uuid() | role text | permission_id uuid | created_at timestamptz
rooms: id uuid gen_random_uuid() | name text | code text | location text | description text | capacity bigint | stage varchar(32) | status text 'active'::text | created_at timestamptz | updated_at timestamptz
sensors: id uuid gen_random_uuid() | name text | metric text | unit text | data_type text | device_id uuid | created_at timestamptz
telemetry: id uuid gen_random_uuid() | device_key text | metric text | value numeric | timestamp timestamptz
thresholds: id uuid gen_random_uuid() | name text | min_value numeric | max_value numeric | debounce_seconds bigint 5 | severity bigint 3 | enabled boolean true | sensor_id uuid | created_at timestamptz | updated_at timestamptz
users: id uuid gen_random_uuid() | username text | email text | password_hash text | full_name text | role text 'user'::text | active boolean true | created_at timestamptz | updated_at timestamptz
video_clips: id bigint nextval('video_clips_id_seq'::regclass) | trigger text 'alarm'::text | file_path text | duration_sec real 0 | start_at timestamptz | end_at timestamptz | resolution text | size_bytes bigint | notes text | camera_id text | room_id text | alarm_id text | created_at timestamptz | updated_at timestamptz | s3_bucket text | s3_key text
)";

const char* kExpectedIndexes = R"(alarms_pkey UNIQUE alarms (id)
audit_logs_pkey UNIQUE audit_logs (id)
cameras_pkey UNIQUE cameras (id)
devices_pkey UNIQUE devices (id)
idx_alarms_device_open_triggered alarms (device_key, open, triggered_at)
idx_audit_logs_action_created audit_logs (action, created_at)
idx_audit_logs_resource_target audit_logs (resource, target_id)
idx_audit_logs_user_created audit_logs (user_id, created_at)
idx_cameras_room_id cameras (room_id)
idx_devices_room_id devices (room_id)
idx_permissions_code UNIQUE permissions (code)
idx_role_permissions_role_code UNIQUE role_permissions (role, permission_id)
idx_sensors_device_id sensors (device_id)
idx_telemetry_device_timestamp telemetry (device_key, "timestamp")
idx_thresholds_sensor_id thresholds (sensor_id)
idx_video_clips_alarm_id video_clips (alarm_id)
idx_video_clips_camera_id video_clips (camera_id)
idx_video_clips_room_id video_clips (room_id)
permissions_pkey UNIQUE permissions (id)
role_permissions_pkey UNIQUE role_permissions (id)
rooms_pkey UNIQUE rooms (id)
sensors_pkey UNIQUE sensors (id)
telemetry_pkey UNIQUE telemetry (id)
thresholds_pkey UNIQUE thresholds (id)
uni_devices_device_key UNIQUE devices (device_key)
uni_users_email UNIQUE users (email)
uni_users_username UNIQUE users (username)
users_pkey UNIQUE users (id)
video_clips_pkey UNIQUE video_clips (id)
)";

std::string rowsToText(TestDatabase& t, const std::string& sql, const std::string& sep) {
  database::Rows rows;
  if (auto e = t.db().exec(sql, {}, &rows)) return "error: " + e.message;
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows.columns(); ++c) {
      if (c) out += sep;
      out += rows.get(r, c);
    }
    out += "\n";
  }
  return out;
}

std::string actualColumns(TestDatabase& t) {
  return rowsToText(t, R"(
    SELECT table_name || ': ' || string_agg(
      trim(column_name || ' ' ||
        CASE data_type WHEN 'character varying' THEN 'varchar(' || character_maximum_length || ')'
                       WHEN 'timestamp with time zone' THEN 'timestamptz' ELSE data_type END ||
        ' ' || coalesce(column_default, '')), ' | ' ORDER BY ordinal_position)
    FROM information_schema.columns WHERE table_schema = 'public'
    GROUP BY table_name ORDER BY table_name)", "");
}

std::string actualIndexes(TestDatabase& t) {
  return rowsToText(t, R"(
    SELECT indexname || CASE WHEN indexdef LIKE 'CREATE UNIQUE%' THEN ' UNIQUE ' ELSE ' ' END ||
           tablename || ' ' || substring(indexdef from '\(.*\)$')
    FROM pg_indexes WHERE schemaname = 'public' ORDER BY indexname)", "");
}

class Persistence : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(database::migrate(t.db()), "");
    database::seedPermissions(t.db());
  }
  std::int64_t count(const std::string& table) { return std::stoll(t.scalar("SELECT count(*) FROM " + table)); }
  TestDatabase t;
};

}  // namespace

TEST_F(Persistence, EmptyDatabaseGetsExactlyTheSchema) {
  EXPECT_EQ(actualColumns(t), kExpectedColumns);
  EXPECT_EQ(actualIndexes(t), kExpectedIndexes);
  EXPECT_EQ(rowsToText(t, "SELECT conname FROM pg_constraint WHERE contype = 'u' AND connamespace = 'public'::regnamespace ORDER BY conname", ""),
            "uni_devices_device_key\nuni_users_email\nuni_users_username\n");
  EXPECT_EQ(t.scalar("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'public' AND "
                     "is_nullable = 'NO'"),
            "12")
      << "only the primary keys are NOT NULL";
}

TEST_F(Persistence, SeedsCatalogueAndGrantsOnceOnly) {
  EXPECT_EQ(count("permissions"), 15);
  EXPECT_EQ(count("role_permissions"), 43);
  EXPECT_EQ(rowsToText(t, "SELECT role, count(*) FROM role_permissions GROUP BY role ORDER BY role", "="),
            "admin=15\nfarmer=8\noperator=13\nviewer=7\n");
  EXPECT_EQ(t.scalar("SELECT string_agg(p.code, ',' ORDER BY p.code) FROM role_permissions r JOIN permissions p "
                     "ON p.id = r.permission_id WHERE r.role = 'farmer'"),
            "alarm:ack,alarm:read,dashboard:view,device:control,device:read,energy:view,room:read,video:read");
  EXPECT_EQ(database::migrate(t.db()), "");
  database::seedPermissions(t.db());
  EXPECT_EQ(count("permissions"), 15);
  EXPECT_EQ(count("role_permissions"), 43);
}

TEST_F(Persistence, SeedingOnlyEverAdds) {
  t.exec("UPDATE permissions SET name = 'Rooms (renamed)' WHERE code = 'room:read'");
  t.exec("DELETE FROM role_permissions WHERE role = 'operator' AND permission_id = "
         "(SELECT id FROM permissions WHERE code = 'room:write')");
  t.exec("INSERT INTO role_permissions (role, permission_id) SELECT 'auditor', id FROM permissions "
         "WHERE code = 'audit:read'");
  database::seedPermissions(t.db());
  EXPECT_EQ(t.scalar("SELECT name FROM permissions WHERE code = 'room:read'"), "Rooms (renamed)");
  EXPECT_EQ(t.scalar("SELECT count(*) FROM role_permissions r JOIN permissions p ON p.id = r.permission_id "
                     "WHERE r.role = 'operator' AND p.code = 'room:write'"),
            "1");
  EXPECT_EQ(t.scalar("SELECT count(*) FROM role_permissions WHERE role = 'auditor'"), "1");
  EXPECT_EQ(count("role_permissions"), 44);
}

TEST_F(Persistence, OlderDatabaseIsBroughtBack) {
  t.exec("ALTER TABLE video_clips DROP COLUMN s3_key");  // the last one: re-added columns go to the end
  t.exec("ALTER TABLE rooms ALTER COLUMN capacity TYPE integer");
  t.exec("DROP INDEX idx_devices_room_id");
  t.exec("ALTER TABLE users DROP CONSTRAINT uni_users_email");
  t.exec("ALTER TABLE thresholds ALTER COLUMN severity SET DEFAULT 9");
  t.exec("ALTER TABLE devices ALTER COLUMN kind DROP DEFAULT");
  t.exec("ALTER TABLE cameras ALTER COLUMN code TYPE varchar(10)");
  t.exec("INSERT INTO rooms (name, capacity) VALUES ('kept', 7)");
  ASSERT_EQ(database::migrate(t.db()), "");
  EXPECT_EQ(actualColumns(t), kExpectedColumns);
  EXPECT_EQ(actualIndexes(t), kExpectedIndexes);
  EXPECT_EQ(t.scalar("SELECT capacity FROM rooms WHERE name = 'kept'"), "7") << "data survives";
}

TEST_F(Persistence, ExtraColumnsAndTablesAreNeverDropped) {
  t.exec("ALTER TABLE rooms ADD COLUMN legacy text");
  t.exec("CREATE TABLE old_things (x int)");
  ASSERT_EQ(database::migrate(t.db()), "");
  EXPECT_EQ(t.scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 'rooms' AND "
                     "column_name = 'legacy'"),
            "1");
  EXPECT_EQ(t.scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = 'old_things'"), "1");
}

TEST_F(Persistence, MigrationStopsAtTheFirstFailure) {
  // A users column of an unconvertible type blocks users; later tables are not touched.
  t.exec("DROP TABLE rooms");
  t.exec("ALTER TABLE users ALTER COLUMN active DROP DEFAULT");
  t.exec("ALTER TABLE users ALTER COLUMN active TYPE point USING point(0,0)");
  std::string err = database::migrate(t.db());
  EXPECT_NE(err.find("users"), std::string::npos) << err;
  EXPECT_EQ(t.scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = 'rooms'"), "0");
}

TEST_F(Persistence, InsertAppliesLiteralDefaultsAndTimestamps) {
  auto& db = t.db();
  Room room;
  room.Name = "A1";
  ASSERT_FALSE(db.Insert(room));
  EXPECT_EQ(room.ID.size(), 36u);
  EXPECT_EQ(room.Status, "active");
  EXPECT_FALSE(room.CreatedAt.isZero());
  EXPECT_EQ(room.CreatedAt, room.UpdatedAt);

  Device device;
  device.DeviceKey = "dev-1";
  device.RoomID = room.ID;
  ASSERT_FALSE(db.Insert(device));
  EXPECT_EQ(device.Kind, "sensor");
  EXPECT_EQ(device.OnlineStatus, "online");

  Threshold th;
  th.SensorID = room.ID;  // any uuid: there are no foreign keys
  th.Enabled = false;
  ASSERT_FALSE(db.Insert(th));
  EXPECT_TRUE(th.Enabled);
  EXPECT_EQ(th.DebounceSeconds, 5);
  EXPECT_EQ(th.Severity, 3);
  EXPECT_EQ(t.scalar("SELECT enabled::text || ' ' || debounce_seconds || ' ' || severity FROM thresholds"),
            "true 5 3");

  User user;
  user.Username = "u1";
  ASSERT_FALSE(db.Insert(user));
  EXPECT_EQ(user.Role, "user");
  EXPECT_TRUE(user.Active);

  Camera cam;
  cam.Code = "c1";
  ASSERT_FALSE(db.Insert(cam));
  EXPECT_GT(cam.ID, 0u);
  EXPECT_TRUE(cam.IsOnline);

  VideoClip clip;
  clip.CameraID = "1";
  ASSERT_FALSE(db.Insert(clip));
  EXPECT_EQ(clip.Trigger, "alarm");

  Room stamped;
  stamped.Name = "given";
  ASSERT_TRUE(util::parseRFC3339("1970-01-01T00:00:00Z", stamped.CreatedAt));
  ASSERT_FALSE(db.Insert(stamped));
  EXPECT_EQ(t.scalar("SELECT extract(epoch FROM created_at)::int FROM rooms WHERE name = 'given'"), "0");
}

TEST_F(Persistence, ConstraintAndKeyErrorsAreTold) {
  auto& db = t.db();
  Device noRoom;
  noRoom.DeviceKey = "k";
  auto e = db.Insert(noRoom);
  EXPECT_TRUE(e) << "an empty uuid text is refused";

  User a, b;
  a.Username = "a";
  b.Username = "b";
  ASSERT_FALSE(db.Insert(a));
  auto dup = db.Insert(b);  // both e-mails are empty
  EXPECT_EQ(dup.kind, database::ErrorKind::Unique);

  Room r;
  auto malformed = db.First(r, "id = ?", {"not-a-uuid"});
  EXPECT_EQ(malformed.kind, database::ErrorKind::BadKey);
  EXPECT_TRUE(malformed.notFound());
  Camera c;
  EXPECT_TRUE(db.First(c, "id = ?", {"99999999999999999999999"}).notFound());
  auto none = db.First(r, "id = ?", {"00000000-0000-0000-0000-000000000000"});
  EXPECT_EQ(none.kind, database::ErrorKind::NoRows);
  auto broken = db.First(r, "no_such_column = ?", {"x"});
  EXPECT_EQ(broken.kind, database::ErrorKind::Other);
  EXPECT_FALSE(broken.notFound());
}

TEST_F(Persistence, FirstTakesTheLowestKey) {
  auto& db = t.db();
  for (const char* id : {"cccccccc-0000-0000-0000-000000000000", "aaaaaaaa-0000-0000-0000-000000000000",
                         "bbbbbbbb-0000-0000-0000-000000000000"}) {
    Room r;
    r.ID = id;
    r.Name = "same";
    ASSERT_FALSE(db.Insert(r));
  }
  Room first;
  ASSERT_FALSE(db.First(first, "name = ?", {"same"}));
  EXPECT_EQ(first.ID, "aaaaaaaa-0000-0000-0000-000000000000");

  std::vector<Room> all;
  ASSERT_FALSE(db.Find(all, "name = ?", {"same"}, "id DESC", 2));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "cccccccc-0000-0000-0000-000000000000");
}

TEST_F(Persistence, UpdateSetsUpdatedAtUnlessNamed) {
  auto& db = t.db();
  Room r;
  r.Name = "before";
  ASSERT_TRUE(util::parseRFC3339("2001-01-01T00:00:00Z", r.UpdatedAt));
  ASSERT_FALSE(db.Insert(r));
  std::int64_t affected = 0;
  ASSERT_FALSE(db.Update<Room>("id = ?", {r.ID}, {{"name", database::Param("after")}}, &affected));
  EXPECT_EQ(affected, 1);
  Room back;
  ASSERT_FALSE(db.First(back, "id = ?", {r.ID}));
  EXPECT_EQ(back.Name, "after");
  EXPECT_GT(back.UpdatedAt.unixSeconds(), 978307200);

  util::Time fixed;
  ASSERT_TRUE(util::parseRFC3339("2002-02-02T02:02:02.5Z", fixed));
  ASSERT_FALSE(db.Update<Room>("id = ?", {r.ID}, {{"updated_at", database::Param(fixed)}}));
  ASSERT_FALSE(db.First(back, "id = ?", {r.ID}));
  EXPECT_EQ(back.UpdatedAt, fixed);

  // Sensors have no updated_at: nothing is added to their statements.
  Sensor s;
  s.DeviceID = r.ID;
  ASSERT_FALSE(db.Insert(s));
  EXPECT_FALSE(db.Update<Sensor>("id = ?", {s.ID}, {{"name", database::Param("n")}}));

  auto bad = db.Update<Room>("id = ?", {r.ID}, {{"i_d", database::Param("x")}});
  EXPECT_TRUE(bad);
  auto injected = db.Update<Room>("id = ?", {r.ID}, {{"name\" = 'x', \"status", database::Param("x")}});
  EXPECT_TRUE(injected) << "a hostile key is one quoted identifier, not SQL";
  ASSERT_FALSE(db.First(back, "id = ?", {r.ID}));
  EXPECT_EQ(back.Status, "active");

  ASSERT_FALSE(db.Delete<Room>("id = ?", {r.ID}, &affected));
  EXPECT_EQ(affected, 1);
  EXPECT_EQ(db.First(back, "id = ?", {r.ID}).kind, database::ErrorKind::NoRows);
}

TEST_F(Persistence, JsonForms) {
  auto& db = t.db();
  Room r;
  r.Name = "<A&B>";
  r.Capacity = 120;
  ASSERT_TRUE(util::parseRFC3339("2026-03-04T05:06:07.25Z", r.CreatedAt));
  r.UpdatedAt = r.CreatedAt;
  ASSERT_FALSE(db.Insert(r));
  Room back;
  ASSERT_FALSE(db.First(back, "id = ?", {r.ID}));
  std::string json = toJson(back);
  std::string created = util::formatRFC3339(back.CreatedAt);
  EXPECT_EQ(json, "{\"id\":\"" + r.ID + "\",\"name\":\"\\u003cA\\u0026B\\u003e\",\"capacity\":120,"
                  "\"status\":\"active\",\"createdAt\":\"" + created + "\",\"updatedAt\":\"" + created + "\"}");
  EXPECT_EQ(back.CreatedAt.micros, r.CreatedAt.micros);

  Camera cam;
  cam.Code = "c";
  cam.Name = "n";
  cam.PasswordEnc = "secret";
  ASSERT_FALSE(db.Insert(cam));
  t.exec("UPDATE cameras SET is_online = false");
  Camera loaded;
  ASSERT_FALSE(db.First(loaded, "id = ?", {std::to_string(cam.ID)}));
  std::string camJson = toJson(loaded);
  EXPECT_NE(camJson.find("\"isOnline\":false"), std::string::npos) << camJson;
  EXPECT_NE(camJson.find("\"online\":false"), std::string::npos) << camJson;
  EXPECT_NE(camJson.find("\"enabled\":false"), std::string::npos) << camJson;
  EXPECT_EQ(camJson.find("secret"), std::string::npos) << camJson;
  EXPECT_EQ(camJson.rfind("{\"id\":" + std::to_string(cam.ID) + ",", 0), 0u) << "bigserial ids are numbers";

  VideoClip clip;
  clip.CameraID = std::to_string(cam.ID);
  clip.DurationSec = 12.5;
  ASSERT_FALSE(db.Insert(clip));
  std::vector<VideoClip> clips;
  ASSERT_FALSE(db.Find(clips));
  std::string clipJson = toJson(clips);
  EXPECT_EQ(clipJson.find("s3Bucket"), std::string::npos);
  EXPECT_EQ(clipJson.find("s3Key"), std::string::npos);
  EXPECT_NE(clipJson.find("\"durationSec\":12.5"), std::string::npos);
  EXPECT_NE(clipJson.find("\"startAt\":\"0001-01-01T00:00:00Z\""), std::string::npos) << clipJson;
  EXPECT_NE(clipJson.find("\"format\":\"\""), std::string::npos) << clipJson;

  AuditLog a;
  a.Action = "login";
  a.Metadata = R"({"note": "<b>", "n": [1, 2.50]})";
  ASSERT_FALSE(db.Insert(a));
  AuditLog la;
  ASSERT_FALSE(db.First(la, "id = ?", {a.ID}));
  std::string auditJson = toJson(la);
  EXPECT_NE(auditJson.find(R"("metadata":{"n":[1,2.50],"note":"\u003cb\u003e"})"), std::string::npos) << auditJson;
  AuditLog bare;
  bare.Action = "x";
  ASSERT_FALSE(db.Insert(bare));
  ASSERT_FALSE(db.First(la, "id = ?", {bare.ID}));
  EXPECT_EQ(toJson(la).find("metadata"), std::string::npos);
  EXPECT_EQ(t.scalar("SELECT count(*) FROM audit_logs WHERE metadata IS NULL"), "1");
}

TEST(DatabaseStartup, RefusedCredentialsExitBeforeAnyTableIsTouched) {
  TestDatabase t;
  std::string url = t.url();
  std::string wrong = url;
  wrong.replace(wrong.find(":zob@"), 5, ":wrong@");
  cocoon::testing::ChildProcess p(cocoon::testing::serverBinary(), cocoon::testing::baseEnv({{"PG", wrong}, {"PORT", "0"}}));
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(cocoon::testing::countLines(p.err(), {"ERROR 数据库连接失败 err="}), 1) << p.err();
  EXPECT_EQ(p.err().find("服务启动"), std::string::npos);
  EXPECT_EQ(t.scalar("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"), "0");

  cocoon::testing::ChildProcess down(cocoon::testing::serverBinary(),
                             cocoon::testing::baseEnv({{"PG", "postgresql://postgres:zob@127.0.0.1:" +
                                                          std::to_string(cocoon::testing::freePort()) + "/tavo"},
                                               {"PORT", "0"}}));
  EXPECT_EQ(down.wait(), 1);
  EXPECT_EQ(cocoon::testing::countLines(down.err(), {"ERROR 数据库连接失败 err="}), 1) << down.err();
}

TEST(DatabaseStartup, SecondStartAddsNothing) {
  TestDatabase t;
  for (int i = 0; i < 2; ++i) {
    cocoon::testing::RunningServer s(std::map<std::string, std::string>{{"PG", t.url()}});
    ASSERT_TRUE(s.ready) << s.process->err();
    EXPECT_EQ(cocoon::testing::countLines(s.process->err(), {"INFO 数据库连接成功，自动迁移完成"}), 1);
    // (The peers this test does not start, IoTDB and MQTT, warn of themselves.)
    EXPECT_EQ(s.process->err().find("自动迁移有警告"), std::string::npos) << s.process->err();
  }
  EXPECT_EQ(t.scalar("SELECT count(*) FROM permissions"), "15");
  EXPECT_EQ(t.scalar("SELECT count(*) FROM role_permissions"), "43");
}
