/*
 * Defines the schema descriptor of every table record: per struct, its table name, the ordered
 * fields binding each member to a column, SQL type, default, key and JSON key, and the table's
 * secondary indexes. Each table() builds its Table once, as a function-local static on first call,
 * and returns the same const reference after that, so all callers share one read-only descriptor.
 * A default holding a parenthesis, such as gen_random_uuid(), is a generator to hasLiteralDefault,
 * while quoted text such as 'user' and bare values such as true or 5 are literal SQL defaults. A
 * null column keeps a field out of the database, and a null JSON key keeps it out of JSON.
 */
#include "model/models.h"

namespace cocoon::model {

namespace {
// Contains a parenthesis, so hasLiteralDefault is false for every id that uses it: the database
// generates the uuid rather than inserting a constant.
constexpr const char* kGenUuid = "gen_random_uuid()";
}

// Nine fields with a generated uuid primary key. Username and email each carry a named unique
// constraint, so no two users can share either one. Role defaults to the SQL text 'user' and
// active to true. full_name is the only optional field and is left out of JSON when absent. The
// empty last braces mean no secondary index.
const Table<User>& User::table() {
  // Each row follows Field's member order: member pointer, column, type, sqlDefault, key, json,
  // then the optional rule. The member pointer's type picks the Member variant alternative, so it
  // must be one of the types listed there.
  static const Table<User> t{"users",
                             {
                                 {&User::ID, "id", kUuid, kGenUuid, kPrimary, "id"},
                                 {&User::Username, "username", kText, nullptr, uniqueConstraint("uni_users_username"), "username"},
                                 {&User::Email, "email", kText, nullptr, uniqueConstraint("uni_users_email"), "email"},
                                 {&User::PasswordHash, "password_hash", kText, nullptr, {}, "passwordHash"},
                                 {&User::FullName, "full_name", kText, nullptr, {}, "fullName", kOmit},
                                 {&User::Role, "role", kText, "'user'", {}, "role"},
                                 {&User::Active, "active", kBoolean, "true", {}, "active"},
                                 {&User::CreatedAt, "created_at", kTimestamptz, nullptr, {}, "createdAt"},
                                 {&User::UpdatedAt, "updated_at", kTimestamptz, nullptr, {}, "updatedAt"},
                             },
                             {}};
  // The reference stays valid until program exit, because the static lives that long.
  return t;
}

// The single quotes in 'active' are part of the SQL literal. Every optional member (code,
// location, description, capacity, stage) is marked kOmit. Stage is varchar(32), which ddl()
// renders with its length. Capacity is a bigint read into an optional 64-bit integer.
const Table<Room>& Room::table() {
  static const Table<Room> t{"rooms",
                             {
                                 {&Room::ID, "id", kUuid, kGenUuid, kPrimary, "id"},
                                 {&Room::Name, "name", kText, nullptr, {}, "name"},
                                 {&Room::Code, "code", kText, nullptr, {}, "code", kOmit},
                                 {&Room::Location, "location", kText, nullptr, {}, "location", kOmit},
                                 {&Room::Description, "description", kText, nullptr, {}, "description", kOmit},
                                 {&Room::Capacity, "capacity", kBigint, nullptr, {}, "capacity", kOmit},
                                 {&Room::Stage, "stage", varchar(32), nullptr, {}, "stage", kOmit},
                                 {&Room::Status, "status", kText, "'active'", {}, "status"},
                                 {&Room::CreatedAt, "created_at", kTimestamptz, nullptr, {}, "createdAt"},
                                 {&Room::UpdatedAt, "updated_at", kTimestamptz, nullptr, {}, "updatedAt"},
                             },
                             {}};
  return t;
}

// device_key has its own unique constraint besides the uuid id. kind defaults to 'sensor' and
// online_status to 'online'. room_id is a required uuid, and idx_devices_room_id indexes it alone.
// The four optional fields, last_seen among them, are omitted from JSON when absent.
const Table<Device>& Device::table() {
  static const Table<Device> t{
      "devices",
      {
          {&Device::ID, "id", kUuid, kGenUuid, kPrimary, "id"},
          {&Device::DeviceKey, "device_key", kText, nullptr, uniqueConstraint("uni_devices_device_key"), "deviceKey"},
          {&Device::Name, "name", kText, nullptr, {}, "name"},
          {&Device::Kind, "kind", kText, "'sensor'", {}, "kind"},
          {&Device::Model, "model", kText, nullptr, {}, "model", kOmit},
          {&Device::Firmware, "firmware", kText, nullptr, {}, "firmware", kOmit},
          {&Device::OnlineStatus, "online_status", kText, "'online'", {}, "onlineStatus"},
          {&Device::LastSeen, "last_seen", kTimestamptz, nullptr, {}, "lastSeen", kOmit},
          {&Device::RoomID, "room_id", kUuid, nullptr, {}, "roomId"},
          {&Device::Topic, "topic", kText, nullptr, {}, "topic", kOmit},
          {&Device::CreatedAt, "created_at", kTimestamptz, nullptr, {}, "createdAt"},
          {&Device::UpdatedAt, "updated_at", kTimestamptz, nullptr, {}, "updatedAt"},
      },
      {{"idx_devices_room_id", {"room_id"}}}};
  return t;
}

// Has created_at but no updated_at column. device_id is a required uuid with a single-column
// index; unit and data_type are the optional fields.
const Table<Sensor>& Sensor::table() {
  static const Table<Sensor> t{"sensors",
                               {
                                   {&Sensor::ID, "id", kUuid, kGenUuid, kPrimary, "id"},
                                   {&Sensor::Name, "name", kText, nullptr, {}, "name"},
                                   {&Sensor::Metric, "metric", kText, nullptr, {}, "metric"},
                                   {&Sensor::Unit, "unit", kText, nullptr, {}, "unit", kOmit},
                                   {&Sensor::DataType, "data_type", kText, nullptr, {}, "dataType", kOmit},
                                   {&Sensor::DeviceID, "device_id", kUuid, nullptr, {}, "deviceId"},
                                   {&Sensor::CreatedAt, "created_at", kTimestamptz, nullptr, {}, "createdAt"},
                               },
                               {{"idx_sensors_device_id", {"device_id"}}}};
  return t;
}

// min_value and max_value are required decimals read into doubles, so every row has both bounds.
// debounce_seconds and severity are bigint with literal defaults 5 and 3, and enabled defaults to
// true. Severity is a number here, whereas alarms store severity as text.
const Table<Threshold>& Threshold::table() {
  static const Table<Threshold> t{"thresholds",
                                  {
                                      {&Threshold::ID, "id", kUuid, kGenUuid, kPrimary, "id"},
                                      {&Threshold::Name, "name", kText, nullptr, {}, "name", kOmit},
                                      {&Threshold::MinValue, "min_value", kDecimal, nullptr, {}, "minValue"},
                                      {&Threshold::MaxValue, "max_value", kDecimal, nullptr, {}, "maxValue"},
                                      {&Threshold::DebounceSeconds, "debounce_seconds", kBigint, "5", {}, "debounceSeconds"},
                                      {&Threshold::Severity, "severity", kBigint, "3", {}, "severity"},
                                      {&Threshold::Enabled, "enabled", kBoolean, "true", {}, "enabled"},
                                      {&Threshold::SensorID, "sensor_id", kUuid, nullptr, {}, "sensorId"},
                                      {&Threshold::CreatedAt, "created_at", kTimestamptz, nullptr, {}, "createdAt"},
                                      {&Threshold::UpdatedAt, "updated_at", kTimestamptz, nullptr, {}, "updatedAt"},
                                  },
                                  {{"idx_thresholds_sensor_id", {"sensor_id"}}}};
  return t;
}

// Has no created_at. triggered_at is the one required timestamp and is always serialised, while
// acknowledged_at and resolved_at are optional. Open starts true and acknowledged starts false.
// The one index spans device_key, open and triggered_at in that order, so its leading column is
// device_key. Most other fields are optional and marked kOmit.
const Table<Alarm>& Alarm::table() {
  static const Table<Alarm> t{
      "alarms",
      {
          {&Alarm::ID, "id", kUuid, kGenUuid, kPrimary, "id"},
          {&Alarm::Code, "code", kText, nullptr, {}, "code", kOmit},
          {&Alarm::Title, "title", kText, nullptr, {}, "title", kOmit},
          {&Alarm::Message, "message", kText, nullptr, {}, "message", kOmit},
          {&Alarm::Severity, "severity", kText, nullptr, {}, "severity", kOmit},
          {&Alarm::Open, "open", kBoolean, "true", {}, "open"},
          {&Alarm::Acknowledged, "acknowledged", kBoolean, "false", {}, "acknowledged"},
          {&Alarm::AcknowledgedAt, "acknowledged_at", kTimestamptz, nullptr, {}, "acknowledgedAt", kOmit},
          {&Alarm::TriggeredAt, "triggered_at", kTimestamptz, nullptr, {}, "triggeredAt"},
          {&Alarm::ResolvedAt, "resolved_at", kTimestamptz, nullptr, {}, "resolvedAt", kOmit},
          {&Alarm::DeviceKey, "device_key", kText, nullptr, {}, "deviceKey", kOmit},
          {&Alarm::Metric, "metric", kText, nullptr, {}, "metric", kOmit},
          {&Alarm::Value, "value", kDecimal, nullptr, {}, "value", kOmit},
          {&Alarm::ThresholdMin, "threshold_min", kDecimal, nullptr, {}, "thresholdMin", kOmit},
          {&Alarm::ThresholdMax, "threshold_max", kDecimal, nullptr, {}, "thresholdMax", kOmit},
      },
      {{"idx_alarms_device_open_triggered", {"device_key", "open", "triggered_at"}}}};
  return t;
}

// The id is bigserial with no SQL default: the column type draws from a sequence, and
// hasLiteralDefault is false because sqlDefault is null. room_id is text here, not uuid as in
// devices. password_enc has no JSON key, so it is stored but never serialised. The seven rows with
// a null column use kNotStored, whose ddl() is empty. The five URLs among them are omitted when
// absent, while online and enabled are always written; afterLoad copies online from is_online.
const Table<Camera>& Camera::table() {
  static const Table<Camera> t{
      "cameras",
      {
          {&Camera::ID, "id", kBigserial, nullptr, kPrimary, "id"},
          {&Camera::RoomID, "room_id", kText, nullptr, {}, "roomId", kOmit},
          {&Camera::Code, "code", varchar(64), nullptr, {}, "code"},
          {&Camera::Name, "name", varchar(128), nullptr, {}, "name"},
          {&Camera::RtspURL, "rtsp_url", varchar(512), nullptr, {}, "rtspUrl", kOmit},
          {&Camera::HTTPURL, "http_url", varchar(512), nullptr, {}, "httpUrl", kOmit},
          {&Camera::Username, "username", varchar(64), nullptr, {}, "username", kOmit},
          {&Camera::PasswordEnc, "password_enc", varchar(255), nullptr, {}, nullptr},
          {&Camera::Position, "position", varchar(255), nullptr, {}, "position", kOmit},
          {&Camera::Resolution, "resolution", varchar(32), nullptr, {}, "resolution", kOmit},
          {&Camera::FPS, "fps", kBigint, nullptr, {}, "fps", kOmit},
          {&Camera::IsOnline, "is_online", kBoolean, "true", {}, "isOnline"},
          {&Camera::GbDeviceID, "gb_device_id", varchar(20), nullptr, {}, "gbDeviceId", kOmit},
          {&Camera::GbChannelID, "gb_channel_id", varchar(20), nullptr, {}, "gbChannelId", kOmit},
          {&Camera::GbManufacturer, "gb_manufacturer", varchar(64), nullptr, {}, "gbManufacturer", kOmit},
          {&Camera::ManufacturerID, "manufacturer_id", varchar(64), nullptr, {}, "manufacturerId", kOmit},
          {&Camera::StreamURL, nullptr, kNotStored, nullptr, {}, "streamUrl", kOmit},
          {&Camera::HlsURL, nullptr, kNotStored, nullptr, {}, "hlsUrl", kOmit},
          {&Camera::FlvURL, nullptr, kNotStored, nullptr, {}, "flvUrl", kOmit},
          {&Camera::WebrtcURL, nullptr, kNotStored, nullptr, {}, "webrtcUrl", kOmit},
          {&Camera::SnapshotURL, nullptr, kNotStored, nullptr, {}, "snapshotUrl", kOmit},
          {&Camera::Online, nullptr, kNotStored, nullptr, {}, "online"},
          {&Camera::Enabled, nullptr, kNotStored, nullptr, {}, "enabled"},
          {&Camera::CreatedAt, "created_at", kTimestamptz, nullptr, {}, "createdAt"},
          {&Camera::UpdatedAt, "updated_at", kTimestamptz, nullptr, {}, "updatedAt"},
      },
      {{"idx_cameras_room_id", {"room_id"}}}};
  return t;
}

// Also a bigserial id. camera_id, room_id and alarm_id are text columns, each with its own
// single-column index, and only camera_id is required. Trigger defaults to 'alarm' and
// duration_sec to 0 as a real. playback_url and format are not stored; format is a plain string
// and is always serialised, even when empty.
const Table<VideoClip>& VideoClip::table() {
  static const Table<VideoClip> t{
      "video_clips",
      {
          {&VideoClip::ID, "id", kBigserial, nullptr, kPrimary, "id"},
          {&VideoClip::Trigger, "trigger", kText, "'alarm'", {}, "trigger"},
          {&VideoClip::FilePath, "file_path", kText, nullptr, {}, "filePath", kOmit},
          {&VideoClip::DurationSec, "duration_sec", kReal, "0", {}, "durationSec"},
          {&VideoClip::StartAt, "start_at", kTimestamptz, nullptr, {}, "startAt"},
          {&VideoClip::EndAt, "end_at", kTimestamptz, nullptr, {}, "endAt", kOmit},
          {&VideoClip::Resolution, "resolution", kText, nullptr, {}, "resolution", kOmit},
          {&VideoClip::SizeBytes, "size_bytes", kBigint, nullptr, {}, "sizeBytes", kOmit},
          {&VideoClip::Notes, "notes", kText, nullptr, {}, "notes", kOmit},
          {&VideoClip::CameraID, "camera_id", kText, nullptr, {}, "cameraId"},
          {&VideoClip::RoomID, "room_id", kText, nullptr, {}, "roomId", kOmit},
          {&VideoClip::AlarmID, "alarm_id", kText, nullptr, {}, "alarmId", kOmit},
          {&VideoClip::CreatedAt, "created_at", kTimestamptz, nullptr, {}, "createdAt"},
          {&VideoClip::UpdatedAt, "updated_at", kTimestamptz, nullptr, {}, "updatedAt"},
          {&VideoClip::S3Bucket, "s3_bucket", kText, nullptr, {}, "s3Bucket", kOmit},
          {&VideoClip::S3Key, "s3_key", kText, nullptr, {}, "s3Key", kOmit},
          {&VideoClip::PlaybackURL, nullptr, kNotStored, nullptr, {}, "playbackUrl", kOmit},
          {&VideoClip::Format, nullptr, kNotStored, nullptr, {}, "format"},
      },
      {{"idx_video_clips_camera_id", {"camera_id"}},
       {"idx_video_clips_room_id", {"room_id"}},
       {"idx_video_clips_alarm_id", {"alarm_id"}}}};
  return t;
}

// metadata is a jsonb column held as a std::string and marked kOmit. There is no updated_at. Three
// composite indexes pair user_id with created_at, action with created_at, and resource with
// target_id. user_id is a uuid column yet optional, matching its optional member.
const Table<AuditLog>& AuditLog::table() {
  static const Table<AuditLog> t{
      "audit_logs",
      {
          {&AuditLog::ID, "id", kUuid, kGenUuid, kPrimary, "id"},
          {&AuditLog::UserID, "user_id", kUuid, nullptr, {}, "userId", kOmit},
          {&AuditLog::Username, "username", kText, nullptr, {}, "username", kOmit},
          {&AuditLog::Action, "action", kText, nullptr, {}, "action"},
          {&AuditLog::Resource, "resource", kText, nullptr, {}, "resource", kOmit},
          {&AuditLog::TargetID, "target_id", kText, nullptr, {}, "targetId", kOmit},
          {&AuditLog::Description, "description", kText, nullptr, {}, "description", kOmit},
          {&AuditLog::IPAddress, "ip_address", kText, nullptr, {}, "ipAddress", kOmit},
          {&AuditLog::UserAgent, "user_agent", kText, nullptr, {}, "userAgent", kOmit},
          {&AuditLog::Metadata, "metadata", kJsonb, nullptr, {}, "metadata", kOmit},
          {&AuditLog::CreatedAt, "created_at", kTimestamptz, nullptr, {}, "createdAt"},
      },
      {{"idx_audit_logs_user_created", {"user_id", "created_at"}},
       {"idx_audit_logs_action_created", {"action", "created_at"}},
       {"idx_audit_logs_resource_target", {"resource", "target_id"}}}};
  return t;
}

// Five required fields, all always serialised: the generated uuid id, device_key, metric, a
// decimal value and the timestamp column. The one index covers device_key, then timestamp.
const Table<Telemetry>& Telemetry::table() {
  static const Table<Telemetry> t{"telemetry",
                                  {
                                      {&Telemetry::ID, "id", kUuid, kGenUuid, kPrimary, "id"},
                                      {&Telemetry::DeviceKey, "device_key", kText, nullptr, {}, "deviceKey"},
                                      {&Telemetry::Metric, "metric", kText, nullptr, {}, "metric"},
                                      {&Telemetry::Value, "value", kDecimal, nullptr, {}, "value"},
                                      {&Telemetry::Timestamp, "timestamp", kTimestamptz, nullptr, {}, "timestamp"},
                                  },
                                  {{"idx_telemetry_device_timestamp", {"device_key", "timestamp"}}}};
  return t;
}

// code is unique through a named unique index (KeyKind::UniqueIndex) rather than a unique
// constraint as in users and devices. Description is the only optional field.
const Table<Permission>& Permission::table() {
  static const Table<Permission> t{"permissions",
                                   {
                                       {&Permission::ID, "id", kUuid, kGenUuid, kPrimary, "id"},
                                       {&Permission::Code, "code", kText, nullptr, uniqueIndex("idx_permissions_code"), "code"},
                                       {&Permission::Name, "name", kText, nullptr, {}, "name"},
                                       {&Permission::Description, "description", kText, nullptr, {}, "description", kOmit},
                                       {&Permission::CreatedAt, "created_at", kTimestamptz, nullptr, {}, "createdAt"},
                                   },
                                   {}};
  return t;
}

// The true third member of the index makes it unique over role and permission_id together. A role
// may hold many permissions and a permission may belong to many roles, but each pair can appear
// only once. id stays the primary key.
const Table<RolePermission>& RolePermission::table() {
  static const Table<RolePermission> t{"role_permissions",
                                       {
                                           {&RolePermission::ID, "id", kUuid, kGenUuid, kPrimary, "id"},
                                           {&RolePermission::Role, "role", kText, nullptr, {}, "role"},
                                           {&RolePermission::PermissionID, "permission_id", kUuid, nullptr, {}, "permissionId"},
                                           {&RolePermission::CreatedAt, "created_at", kTimestamptz, nullptr, {}, "createdAt"},
                                       },
                                       {{"idx_role_permissions_role_code", {"role", "permission_id"}, true}}};
  return t;
}

}  // namespace cocoon::model
