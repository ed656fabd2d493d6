/*
 * Guards routes by permission code using a process-wide, lock-protected cache of role grants. The
 * cache is refreshed from the database when it is empty, unloaded, or older than five minutes. The
 * guard first tries the cache without touching the database and only offloads when it must reload.
 * Grants are handed out as shared snapshots, so a reload replaces the map without disturbing
 * readers holding the previous one.
 */
#include "middleware/permission.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace cocoon::middleware {

namespace {

constexpr auto kCacheLifetime = std::chrono::minutes(5);

// Process-wide by nature: every guard of every route shares one view of the grants.
struct Cache {
  std::shared_mutex mu;
  std::shared_ptr<const RoleGrants> grants = std::make_shared<RoleGrants>();
  std::chrono::steady_clock::time_point loadedAt{};
  bool loaded = false;

  bool fresh() const {
    // An empty grant map never counts as fresh, so a database with no grants is reread on every
    // check.
    return loaded && !grants->empty() && std::chrono::steady_clock::now() - loadedAt < kCacheLifetime;
  }
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

RoleGrants loadRolePermissions(database::Database& db) {
  RoleGrants grants;
  database::Rows rows;
  // A true return from exec takes the early exit with an empty map, which the cache then treats as
  // stale.
  if (db.exec("SELECT role_permissions.role AS role, permissions.code AS code FROM \"role_permissions\" "
              "JOIN permissions ON permissions.id = role_permissions.permission_id",
              {}, &rows)) {
    return grants;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Groups codes by role, e.g. rows (viewer, video.read) and (viewer, video.list) give viewer →
    // {video.list, video.read}.
    grants[std::string(rows.get(i, 0))].emplace(rows.get(i, 1));
  }
  return grants;
}

std::shared_ptr<const RoleGrants> getRolePermissions(database::Database& db) {
  Cache& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (c.fresh()) return c.grants;
  }
  std::unique_lock lock(c.mu);
  // Rechecked under the exclusive lock so that of several threads finding the cache stale only the
  // first reloads.
  if (c.fresh()) return c.grants;  // another thread reloaded meanwhile
  c.grants = std::make_shared<const RoleGrants>(loadRolePermissions(db));
  c.loadedAt = std::chrono::steady_clock::now();
  c.loaded = true;
  return c.grants;
}

std::shared_ptr<const RoleGrants> freshRolePermissions() {
  Cache& c = cache();
  std::shared_lock lock(c.mu);
  return c.fresh() ? c.grants : nullptr;
}

void resetRolePermissionCache() {
  Cache& c = cache();
  std::unique_lock lock(c.mu);
  // Replaces rather than clears the map so snapshots already handed out stay intact.
  c.grants = std::make_shared<RoleGrants>();
  c.loaded = false;
}

namespace {
bool holds(const RoleGrants& grants, std::string_view role, const std::string& code) {
  auto it = grants.find(role);
  // A role with no entry holds nothing; the transparent comparator lets the string_view role look
  // up without a copy.
  return it != grants.end() && it->second.count(code) > 0;
}
}  // namespace

http::Handler RequirePermission(database::Database& db, std::string code) {
  return [&db, code = std::move(code)](http::Context& c) {
    if (!c.user) return c.abortWithError(401, "未认证");
    std::string_view role = c.userField("role");
    // Admin is admitted before any cache or database access.
    if (role == "admin") {
      c.next();
      return;
    }
    auto grants = freshRolePermissions();
    if (!grants) {
      // A stale cache means a database read: not on an I/O thread.
      if (c.offload()) return;
      grants = getRolePermissions(db);
    }
    if (holds(*grants, role, code)) {
      c.next();
      return;
    }
    // The 403 message ends with the missing code.
    c.abortWithError(403, "权限不足，需要：" + code);
  };
}

}  // namespace cocoon::middleware
