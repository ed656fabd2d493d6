// The permission guard and the process-wide cache of role grants.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "database/database.h"
#include "http/context.h"

namespace cocoon::middleware {

using RoleGrants = std::map<std::string, std::set<std::string>, std::less<>>;

// Admits "admin" always, other roles when their grants hold the code.
http::Handler RequirePermission(database::Database& db, std::string code);

// The cached grants, reloaded when older than five minutes or empty.
std::shared_ptr<const RoleGrants> getRolePermissions(database::Database& db);
// Every grant in the database; what could be read when the query fails.
RoleGrants loadRolePermissions(database::Database& db);
// The cached grants when they can be used without the database, else null.
std::shared_ptr<const RoleGrants> freshRolePermissions();
// Forgets the cache so that the next check reloads (tests).
void resetRolePermissionCache();

}  // namespace cocoon::middleware
