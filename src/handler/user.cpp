/*
 * Serves user administration: list, get and partial update, all behind the UserManage permission.
 * Every answer is written through writeUserPublic, so only the fields it names are ever sent. An
 * update first loads the user, then validates the body and writes only the recognised columns. It
 * then records an audit entry and answers with the re-read row.
 */
#include "handler/user.h"

#include <algorithm>

#include "handler/audit.h"
#include "handler/binding.h"
#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"
#include "util/json.h"

namespace cocoon::handler {

namespace {

// How a user leaves the system: never the hash, never updatedAt.
void writeUserPublic(util::JsonWriter& w, const model::User& u) {
  w.beginObject();
  w.key("active").boolean(u.Active);
  w.key("createdAt").string(util::formatRFC3339(u.CreatedAt));
  w.key("email").string(u.Email);
  w.key("fullName");
  // An absent full name is written as JSON null, not as an empty string.
  if (u.FullName) w.string(*u.FullName); else w.null();
  w.key("id").string(u.ID);
  w.key("role").string(u.Role);
  w.key("username").string(u.Username);
  w.endObject();
}

std::string userPublicJson(const model::User& u) {
  std::string out;
  util::JsonWriter w(out);
  writeUserPublic(w, u);
  return out;
}

void listUsers(database::Database& db, http::Context& c) {
  std::vector<model::User> users;
  // Every user is listed, newest first. A query failure gives 500.
  if (db.Find(users, {}, {}, "created_at DESC")) return c.error(500, "查询失败");
  std::string out;
  util::JsonWriter w(out);
  w.beginArray();
  for (const auto& u : users) writeUserPublic(w, u);
  w.endArray();
  c.json(200, std::move(out));
}

constexpr const char* kNotFound = "user not found";

void getUser(database::Database& db, http::Context& c) {
  model::User u;
  // On false the handler returns without writing any answer of its own.
  if (!loadRecord(db, c, kNotFound, u)) return;
  c.json(200, userPublicJson(u));
}

void updateUser(database::Database& db, http::Context& c) {
  model::User u;
  if (!loadRecord(db, c, kNotFound, u)) return;
  BodyReader body;
  if (!body.parse(c.req.body)) return c.error(400, body.error());
  const auto& obj = body.object();

  std::vector<std::pair<std::string, database::Param>> set;
  // Maps body keys to columns. Keys not listed here are never written, though they still appear in
  // the audit metadata.
  static const std::pair<const char*, const char*> kColumns[] = {
      {"fullName", "full_name"}, {"email", "email"}, {"role", "role"}, {"active", "active"}};
  std::string newRole;
  for (const auto& [key, column] : kColumns) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (std::string_view(key) == "role") {
      const auto& roles = model::AllRoles();
      // The role must be a string naming one of AllRoles. "role": 5 or "role": "root" gives 400
      // before anything is written.
      if (!it->value().is_string() ||
          std::find(roles.begin(), roles.end(), std::string_view(it->value().get_string())) == roles.end()) {
        return c.error(400, "无效的角色，可选：admin, operator, viewer, farmer");
      }
      newRole = std::string(it->value().get_string());
    }
    set.emplace_back(column, jsonParam(it->value()));
  }
  std::string id(c.param("id"));
  // A rejected update (an e-mail already in use, a value the column refuses)
  // is reported, and leaves no audit record behind.
  if (!set.empty() && db.Update<model::User>("id = ?", {id}, std::move(set))) return c.error(400, "更新失败");

  model::AuditLog audit;
  // Decided by the key being present, so resending the current role is still logged as
  // role_change.
  bool roleChange = obj.contains("role");
  audit.Action = roleChange ? "role_change" : "update";
  audit.Resource = "users";
  audit.TargetID = id;
  audit.Description = roleChange ? "role changed to " + newRole : std::string("user updated");
  audit.UserID = std::string(c.userField("sub"));
  audit.Username = std::string(c.userField("username"));
  audit.Metadata = util::toJson(boost::json::value(obj));
  recordAudit(db, std::move(audit));

  // The row as it stands now; should this read fail, the one loaded above.
  (void)db.First(u, "id = ?", {id});
  c.json(200, userPublicJson(u));
}

}  // namespace

void RegisterUserRoutes(http::RouteGroup& group, database::Database& db) {
  auto guard = middleware::RequirePermission(db, model::perm::UserManage);
  // Each lambda captures db by reference, so the database must outlive the router.
  group.GET("/users", {guard, [&db](http::Context& c) { listUsers(db, c); }});
  group.GET("/users/:id", {guard, [&db](http::Context& c) { getUser(db, c); }});
  group.PATCH("/users/:id", {guard, [&db](http::Context& c) { updateUser(db, c); }});
}

}  // namespace cocoon::handler
