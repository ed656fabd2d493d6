/*
 * Holds the fixed access-control tables: the roles, their display names, the permission catalogue
 * and each role's default grants. Each table is a function-local static, built on first call and
 * returned by reference. RolePermissionMap builds the admin and operator lists from
 * AllPermissions, so their order follows the catalogue.
 */
#include "model/permission.h"

namespace cocoon::model {

const std::vector<std::string>& AllRoles() {
  static const std::vector<std::string> roles{"admin", "operator", "viewer", "farmer"};
  return roles;
}

const std::map<std::string, std::string>& RoleNames() {
  static const std::map<std::string, std::string> names{
      {"admin", "管理员"}, {"operator", "操作员"}, {"viewer", "查看者"}, {"farmer", "养殖员"}};
  return names;
}

const std::vector<PermissionDef>& AllPermissions() {
  static const std::vector<PermissionDef> all{
      {perm::DashboardView, "看板查看", "查看仪表盘"},
      {perm::RoomRead, "蚕房查看", "查看蚕房列表和详情"},
      {perm::RoomWrite, "蚕房管理", "新增、编辑、删除蚕房"},
      {perm::DeviceRead, "设备查看", "查看设备列表和状态"},
      {perm::DeviceControl, "设备控制", "下发设备控制命令"},
      {perm::ThresholdRead, "阈值查看", "查看阈值配置"},
      {perm::ThresholdWrite, "阈值管理", "新增、编辑、删除阈值"},
      {perm::AlarmRead, "告警查看", "查看告警列表"},
      {perm::AlarmAck, "告警确认", "确认和解除告警"},
      {perm::VideoRead, "视频查看", "查看视频监控和回放"},
      {perm::VideoRecord, "视频录制", "启动和停止视频录制"},
      {perm::EnergyView, "能耗查看", "查看能耗数据"},
      {perm::LogRead, "日志查看", "查看控制日志"},
      {perm::UserManage, "用户管理", "管理用户、角色和权限"},
      {perm::AuditRead, "审计查看", "查看审计日志"},
  };
  return all;
}

const std::map<std::string, std::vector<std::string>>& RolePermissionMap() {
  static const std::map<std::string, std::vector<std::string>> grants = [] {
    std::map<std::string, std::vector<std::string>> m;
    const auto& all = AllPermissions();
    for (const auto& p : all) m["admin"].push_back(p.code);
    // Relies on catalogue order: the first 13 entries are every permission except user:manage and
    // audit:read. Reordering or inserting entries changes what operator gets.
    for (size_t i = 0; i < 13; ++i) m["operator"].push_back(all[i].code);
    // Viewer and farmer lists are written out, so catalogue changes do not reach them.
    m["viewer"] = {perm::DashboardView, perm::RoomRead,  perm::DeviceRead, perm::ThresholdRead,
                   perm::AlarmRead,     perm::VideoRead, perm::EnergyView};
    m["farmer"] = {perm::DashboardView, perm::RoomRead, perm::DeviceRead, perm::DeviceControl,
                   perm::AlarmRead,     perm::AlarmAck, perm::VideoRead,  perm::EnergyView};
    return m;
  }();
  return grants;
}

}  // namespace cocoon::model
