// The twelve table records. Optional fields may be absent (NULL); fields the
// descriptor marks not stored live only in the record and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/record.h"
#include "util/time.h"

namespace cocoon::model {

using util::Time;
using OptString = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
using OptDouble = std::optional<double>;
using OptTime = std::optional<Time>;

// Nullable columns use the Opt aliases. Each member's type must match one Member alternative for
// its descriptor row to compile.
struct User {
  std::string ID;
  std::string Username;
  std::string Email;
  std::string PasswordHash;
  OptString FullName;
  std::string Role;
  // The member default false differs from the column's SQL default true; it only describes a
  // record built in code.
  bool Active = false;
  Time CreatedAt;
  Time UpdatedAt;
  static const Table<User>& table();
};

struct Room {
  std::string ID;
  std::string Name;
  OptString Code;
  OptString Location;
  OptString Description;
  OptInt Capacity;
  OptString Stage;
  std::string Status;
  Time CreatedAt;
  Time UpdatedAt;
  static const Table<Room>& table();
};

struct Device {
  std::string ID;
  std::string DeviceKey;
  std::string Name;
  std::string Kind;
  OptString Model;
  OptString Firmware;
  std::string OnlineStatus;
  OptTime LastSeen;
  // A required uuid text here, unlike Camera::RoomID, which is optional text.
  std::string RoomID;
  OptString Topic;
  Time CreatedAt;
  Time UpdatedAt;
  static const Table<Device>& table();
};

struct Sensor {
  std::string ID;
  std::string Name;
  std::string Metric;
  OptString Unit;
  OptString DataType;
  std::string DeviceID;
  Time CreatedAt;
  static const Table<Sensor>& table();
};

struct Threshold {
  std::string ID;
  OptString Name;
  double MinValue = 0;
  double MaxValue = 0;
  std::int64_t DebounceSeconds = 0;
  std::int64_t Severity = 0;
  bool Enabled = false;
  std::string SensorID;
  Time CreatedAt;
  Time UpdatedAt;
  static const Table<Threshold>& table();
};

struct Alarm {
  std::string ID;
  OptString Code;
  OptString Title;
  OptString Message;
  OptString Severity;
  bool Open = false;
  bool Acknowledged = false;
  OptTime AcknowledgedAt;
  Time TriggeredAt;
  OptTime ResolvedAt;
  OptString DeviceKey;
  OptString Metric;
  OptDouble Value;
  OptDouble ThresholdMin;
  OptDouble ThresholdMax;
  static const Table<Alarm>& table();
};

struct Camera {
  // Zero in a record built in code; the column is bigserial.
  std::uint64_t ID = 0;
  OptString RoomID;
  std::string Code;
  std::string Name;
  OptString RtspURL;
  OptString HTTPURL;
  OptString Username;
  // Stored, but its descriptor has no JSON key, so it is never serialised.
  OptString PasswordEnc;
  OptString Position;
  OptString Resolution;
  OptInt FPS;
  bool IsOnline = false;
  OptString GbDeviceID;
  OptString GbChannelID;
  OptString GbManufacturer;
  OptString ManufacturerID;
  OptString StreamURL;
  OptString HlsURL;
  OptString FlvURL;
  OptString WebrtcURL;
  OptString SnapshotURL;
  // Not stored; afterLoad below copies IsOnline into it.
  bool Online = false;
  bool Enabled = false;
  Time CreatedAt;
  Time UpdatedAt;
  static const Table<Camera>& table();
};
// A non-template overload, so for Camera it wins over the generic no-op afterLoad template by
// overload resolution.
inline void afterLoad(Camera& c) { c.Online = c.IsOnline; }

struct VideoClip {
  std::uint64_t ID = 0;
  std::string Trigger;
  OptString FilePath;
  double DurationSec = 0;
  Time StartAt;
  OptTime EndAt;
  OptString Resolution;
  OptInt SizeBytes;
  OptString Notes;
  std::string CameraID;
  OptString RoomID;
  OptString AlarmID;
  Time CreatedAt;
  Time UpdatedAt;
  OptString S3Bucket;
  OptString S3Key;
  OptString PlaybackURL;
  // Not stored, yet always serialised, so it appears in JSON even when empty.
  std::string Format;
  static const Table<VideoClip>& table();
};

struct AuditLog {
  std::string ID;
  OptString UserID;
  OptString Username;
  std::string Action;
  OptString Resource;
  OptString TargetID;
  OptString Description;
  OptString IPAddress;
  OptString UserAgent;
  std::string Metadata;  // JSON text; empty when absent
  Time CreatedAt;
  static const Table<AuditLog>& table();
};

struct Telemetry {
  std::string ID;
  std::string DeviceKey;
  std::string Metric;
  double Value = 0;
  Time Timestamp;
  static const Table<Telemetry>& table();
};

struct Permission {
  std::string ID;
  std::string Code;
  std::string Name;
  OptString Description;
  Time CreatedAt;
  static const Table<Permission>& table();
};

struct RolePermission {
  std::string ID;
  std::string Role;
  // The pair Role and PermissionID is unique through the descriptor's index.
  std::string PermissionID;
  Time CreatedAt;
  static const Table<RolePermission>& table();
};

}  // namespace cocoon::model
