#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "database/database.h"
#include "http/router.h"
#include "model/models.h"

namespace cocoon::middleware {
class LoginLimiter;
class RevocationList;
}  // namespace cocoon::middleware

namespace cocoon::handler {

// Creates the default administrator when no user has its name.
void ensureDefaultAdmin(database::Database& db, const config::Config& cfg);

void RegisterAuthRoutes(http::RouteGroup& group, database::Database& db, const config::Config& cfg,
                        middleware::LoginLimiter& limiter, middleware::RevocationList& revoked);

// A token lifetime: a duration text ("30m", "1h30m", " 2h ") or whole days
// ("7d") -> nanoseconds; the fallback for anything else.
std::int64_t parseLifetime(std::string_view text, std::int64_t fallback);
// 32 lower-case hex digits from the secure random source.
std::string randomJTI();
// Codes of a role: the whole catalogue for admin; nullopt when it has none.
std::optional<std::vector<std::string>> getUserPermissionCodes(database::Database& db, std::string_view role);
// A signed token for the user; "" after a logged signing failure.
std::string signToken(const config::Config& cfg, std::int64_t lifetimeNs, std::string_view type, const model::User& user);

}  // namespace cocoon::handler
