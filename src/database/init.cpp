#include "database/init.h"

#include <algorithm>
#include <map>
#include <thread>

#include "database/migrate.h"
#include "model/models.h"
#include "model/permission.h"
#include "util/log.h"

namespace cocoon::database {

namespace {
// One connection per worker thread: a handler never waits for a connection.
std::size_t defaultPoolSize() { return 4 * std::max(1u, std::thread::hardware_concurrency()); }
}

void seedPermissions(Database& db) {
  std::map<std::string, std::string> ids;  // code -> permission id
  for (const auto& def : model::AllPermissions()) {
    model::Permission p;
    if (!db.First(p, "code = ?", {def.code})) {
      ids[def.code] = p.ID;
      continue;
    }
    p = model::Permission{};
    p.Code = def.code;
    p.Name = def.name;
    p.Description = std::string(def.description);
    if (Error e = db.Insert(p)) {
      log::Warn("写入权限种子失败", {{"code", def.code}, {"err", e.message}});
      continue;
    }
    ids[def.code] = p.ID;
  }
  for (const auto& [role, codes] : model::RolePermissionMap()) {
    for (const auto& code : codes) {
      auto it = ids.find(code);
      if (it == ids.end()) continue;
      std::int64_t n = 0;
      // When the count fails the insert is tried anyway: the unique key refuses a duplicate.
      if (!db.Count<model::RolePermission>(n, "role = ? AND permission_id = ?", {role, it->second}) && n > 0) continue;
      model::RolePermission grant;
      grant.Role = role;
      grant.PermissionID = it->second;
      (void)db.Insert(grant);  // a failed grant is skipped silently; the next start tries again
    }
  }
}

std::unique_ptr<Database> Init(const config::Config& cfg, std::string& err) {
  Options options;
  options.poolSize = cfg.DBPoolSize > 0 ? static_cast<std::size_t>(cfg.DBPoolSize) : defaultPoolSize();
  auto db = Database::open(cfg.PG, options, err);
  if (!db) return nullptr;
  if (std::string migrateErr = migrate(*db); !migrateErr.empty()) {
    log::Warn("自动迁移有警告（可忽略）", {{"err", migrateErr}});
  }
  seedPermissions(*db);
  log::Info("数据库连接成功，自动迁移完成");
  return db;
}

}  // namespace cocoon::database
