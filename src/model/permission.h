// The access-control vocabulary: four roles, fifteen permission codes and the
// grants every role starts with. Fixed in code; seeded into the database.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cocoon::model {

struct PermissionDef {
  const char* code;
  const char* name;
  const char* description;
};

// In this order: admin, operator, viewer, farmer.
const std::vector<std::string>& AllRoles();
// Role to display name.
const std::map<std::string, std::string>& RoleNames();
// The catalogue, in seeding order.
const std::vector<PermissionDef>& AllPermissions();
// Role to its default codes, each list in seeding order.
const std::map<std::string, std::vector<std::string>>& RolePermissionMap();

// Permission codes the routes ask for.
namespace perm {
inline constexpr const char* DashboardView = "dashboard:view";
inline constexpr const char* RoomRead = "room:read";
inline constexpr const char* RoomWrite = "room:write";
inline constexpr const char* DeviceRead = "device:read";
inline constexpr const char* DeviceControl = "device:control";
inline constexpr const char* ThresholdRead = "threshold:read";
inline constexpr const char* ThresholdWrite = "threshold:write";
inline constexpr const char* AlarmRead = "alarm:read";
inline constexpr const char* AlarmAck = "alarm:ack";
inline constexpr const char* VideoRead = "video:read";
inline constexpr const char* VideoRecord = "video:record";
inline constexpr const char* EnergyView = "energy:view";
inline constexpr const char* LogRead = "log:read";
inline constexpr const char* UserManage = "user:manage";
inline constexpr const char* AuditRead = "audit:read";
}  // namespace perm

}  // namespace cocoon::model
