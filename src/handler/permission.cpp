/*
 * Lists the permission catalogue and each role's granted codes, both behind the user-manage
 * permission. Both routes run on the router's default execution, not inline, because they query
 * the database synchronously. A truthy result from the database calls means failure, and it is
 * answered 500.
 */
#include "handler/permission.h"

#include <map>

#include "middleware/permission.h"
#include "model/json.h"
#include "model/models.h"
#include "model/permission.h"
#include "util/json.h"

namespace cocoon::handler {

namespace {

void listPermissions(database::Database& db, http::Context& c) {
  std::vector<model::Permission> perms;
  if (db.Find(perms, {}, {}, "code ASC")) return c.error(500, "查询失败");
  c.json(200, model::toJson(perms));
}

void listRoles(database::Database& db, http::Context& c) {
  database::Rows rows;
  // Sorted by role and then code, so each role's list is built already in code order.
  if (db.exec("SELECT role_permissions.role AS role, permissions.code AS code FROM \"role_permissions\" "
              "JOIN permissions ON permissions.id = role_permissions.permission_id "
              "ORDER BY role_permissions.role, permissions.code",
              {}, &rows)) {
    return c.error(500, "查询失败");
  }
  std::map<std::string, std::vector<std::string>, std::less<>> byRole;
  // Column 0 is the role and column 1 the code, and rows of one role collect into one list.
  for (std::size_t i = 0; i < rows.size(); ++i) byRole[std::string(rows.get(i, 0))].emplace_back(rows.get(i, 1));
  std::string out;
  util::JsonWriter w(out);
  w.beginArray();
  // Output follows the AllRoles order, not the query, so a role present only in the rows is never
  // written.
  for (const auto& role : model::AllRoles()) {
    w.beginObject();
    w.key("role").string(role);
    w.key("name").string(model::RoleNames().at(role));
    w.key("permissions");
    auto it = byRole.find(role);
    if (it == byRole.end()) {
      // A role with no granted codes gets null rather than an empty array.
      w.null();
    } else {
      w.beginArray();
      for (const auto& code : it->second) w.string(code);
      w.endArray();
    }
    w.endObject();
  }
  w.endArray();
  c.json(200, std::move(out));
}

}  // namespace

void RegisterPermissionRoutes(http::RouteGroup& group, database::Database& db) {
  auto guard = middleware::RequirePermission(db, model::perm::UserManage);
  group.GET("/permissions", {guard, [&db](http::Context& c) { listPermissions(db, c); }});
  group.GET("/roles", {guard, [&db](http::Context& c) { listRoles(db, c); }});
}

}  // namespace cocoon::handler
