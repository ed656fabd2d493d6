/*
 * Handles accounts and tokens: registration, login, refresh, logout, password change and the
 * caller's own permissions. Each successful login-like step answers with buildLoginPayload, which
 * signs an access token (lifetime from configuration) and a refresh token (seven days) and embeds
 * the user with its permission codes. Refresh tokens are single-use: RevokeOnce both checks and
 * revokes them, and logout puts the bearer token on the same revocation list until it expires.
 * RegisterAuthRoutes creates the default administrator before any route is added, and one shared
 * AuthRoutes object holds the references every handler uses.
 */
#include "handler/auth.h"

#include <chrono>
#include <cmath>

#include "handler/audit.h"
#include "handler/binding.h"
#include "middleware/auth.h"
#include "middleware/ratelimit.h"
#include "middleware/token_blacklist.h"
#include "model/permission.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace cocoon::handler {

namespace {

// Lifetimes are counted in nanoseconds; kSecond converts them to the whole seconds carried in the
// token.
constexpr std::int64_t kSecond = 1000000000LL;
constexpr std::int64_t kDefaultAccessLifetime = 2 * 3600 * kSecond;
constexpr std::int64_t kRefreshLifetime = 7 * 24 * 3600 * kSecond;
constexpr int kBcryptCost = 10;

// A role's codes as a JSON list, or null when it has none.
void writeCodes(util::JsonWriter& w, const std::optional<std::vector<std::string>>& codes) {
  if (!codes) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& code : *codes) w.string(code);
  w.endArray();
}

std::string buildLoginPayload(database::Database& db, const config::Config& cfg, const model::User& u) {
  // An unreadable JWTExpiresIn falls back to two hours; the refresh lifetime is fixed.
  std::int64_t accessLifetime = parseLifetime(cfg.JWTExpiresIn, kDefaultAccessLifetime);
  std::string out;
  util::JsonWriter w(out);
  w.beginObject();
  w.key("accessToken").string(signToken(cfg, accessLifetime, "access", u));
  w.key("refreshToken").string(signToken(cfg, kRefreshLifetime, "refresh", u));
  // The user object is written with its keys in alphabetical order.
  w.key("user").beginObject();
  w.key("email").string(u.Email);
  w.key("fullName");
  if (u.FullName) w.string(*u.FullName); else w.null();
  w.key("id").string(u.ID);
  w.key("permissions");
  writeCodes(w, getUserPermissionCodes(db, u.Role));
  w.key("role").string(u.Role);
  w.key("username").string(u.Username);
  w.endObject();
  w.endObject();
  return out;
}

// When a token stops being valid, as a time for the revocation list.
util::Time expiryOf(const middleware::JWTClaims& claims) {
  // Rounding up to the next microsecond keeps a revocation in force at least until the token's own
  // expiry; callers must have checked that ExpiresAt is set.
  return util::Time::fromUnixMicros(static_cast<std::int64_t>(std::ceil(*claims.ExpiresAt * 1e6)));
}

model::AuditLog userAudit(const std::string& action, const std::string& targetId, const char* description,
                          std::optional<std::string> userId, std::optional<std::string> username) {
  model::AuditLog a;
  a.Action = action;
  a.Resource = "users";
  a.TargetID = targetId;
  a.Description = std::string(description);
  a.UserID = std::move(userId);
  a.Username = std::move(username);
  return a;
}

// Holds references only, so the database, configuration, limiter and revocation list must outlive
// every registered route.
struct AuthRoutes {
  database::Database& db;
  const config::Config& cfg;
  middleware::LoginLimiter& limiter;
  middleware::RevocationList& revoked;

  void registerHandler(http::Context& c) {
    BodyReader body;
    std::string username, email, password, role;
    std::optional<std::string> fullName;
    if (!body.parse(c.req.body) || !body.text("username", username) || !body.text("email", email) ||
        !body.text("password", password) || !body.optText("fullName", fullName) || !body.text("role", role)) {
      return c.error(400, body.error());
    }
    // Sizes are in bytes, so a three-byte username can be a single non-ASCII character.
    if (username.size() < 3 || password.size() < 6) return c.error(400, "username 至少3位，password 至少6位");
    model::User existing;
    // First yields no error only when a row was found, so a taken username or email stops
    // registration here.
    if (!db.First(existing, "username = ? OR email = ?", {username, email})) {
      return c.error(400, "username or email already taken");
    }
    auto hash = util::bcryptHash(password, kBcryptCost);
    if (!hash) return c.error(400, "密码哈希失败");
    model::User u;
    u.Username = username;
    u.Email = email;
    u.PasswordHash = *hash;
    u.FullName = fullName;
    u.Role = "viewer";  // self-registration never grants more, whatever was asked
    u.Active = true;
    if (db.Insert(u)) return c.error(400, "创建用户失败");
    // The new user is recorded as both target and actor of its own creation.
    recordAudit(db, userAudit("create", u.ID, "user registered", u.ID, u.Username));
    c.json(201, buildLoginPayload(db, cfg, u));
  }

  void loginHandler(http::Context& c) {
    BodyReader body;
    std::string username, password;
    if (!body.parse(c.req.body) || !body.text("username", username) || !body.text("password", password)) {
      // A body that cannot be read gets the same 401 as a wrong password and is not counted as a
      // failed attempt.
      return c.error(401, "用户名或密码错误");
    }
    // When the limiter reports a lock this handler ends at once and writes no answer of its own.
    if (limiter.CheckLoginLock(c, username)) return;
    model::User u;
    // The identifier is tried as both username and email; an unknown user and a wrong password
    // share one answer and both count as a failure.
    if (db.First(u, "username = ? OR email = ?", {username, username}) ||
        !util::bcryptVerify(password, u.PasswordHash)) {
      limiter.RecordLoginFail(c, username);
      return c.error(401, "用户名或密码错误");
    }
    // The active flag is checked only after the password matches, and a disabled account records
    // neither a failure nor a success.
    if (!u.Active) return c.error(401, "账号已禁用");
    limiter.RecordLoginSuccess(c, username);
    auto audit = userAudit("login", u.ID, "user login", u.ID, u.Username);
    audit.IPAddress = c.req.clientIp;
    audit.UserAgent = std::string(c.req.headers.get("User-Agent"));
    recordAudit(db, std::move(audit));
    c.json(200, buildLoginPayload(db, cfg, u));
  }

  void refreshHandler(http::Context& c) {
    BodyReader body;
    std::string token;
    // A token made only of whitespace counts as missing.
    if (!body.parse(c.req.body) || !body.text("refreshToken", token) || util::trimSpace(token).empty()) {
      return c.error(400, "refreshToken 不能为空");
    }
    auto claims = middleware::ExtractClaims(token, cfg.JWTSecret);
    // A refresh token without an expiry would live for ever: never honoured.
    if (!claims || claims->TokenType != "refresh" || !claims->ExpiresAt) return c.error(401, "刷新令牌无效");
    // The revocation check comes before the database lookup, so an already used token costs no
    // query.
    if (revoked.IsRevoked(*claims)) return c.error(401, "刷新令牌已注销");
    model::User u;
    if (db.First(u, "id = ?", {claims->Subject})) return c.error(401, "用户不存在");
    if (!u.Active) return c.error(401, "账号已禁用");
    // Checking and revoking is one step: of two concurrent refreshes with
    // the same token only one goes through.
    if (!revoked.RevokeOnce(*claims, expiryOf(*claims))) return c.error(401, "刷新令牌已注销");
    // The answer holds a new refresh token; the old one is now revoked.
    c.json(200, buildLoginPayload(db, cfg, u));
  }

  void logoutHandler(http::Context& c) {
    // Logout always answers ok: a missing, unreadable or non-expiring token simply revokes
    // nothing.
    if (auto token = middleware::bearerToken(c.req.headers.get("Authorization"))) {
      if (auto claims = middleware::ExtractClaims(*token, cfg.JWTSecret); claims && claims->ExpiresAt) {
        revoked.RevokeToken(*claims, expiryOf(*claims));
      }
    }
    c.json(200, std::string(R"({"ok":true})"));
  }

  void changePasswordHandler(http::Context& c) {
    if (!c.user) return c.error(401, "未认证");
    std::string sub(c.userField("sub"));
    BodyReader body;
    std::string oldPassword, newPassword;
    if (!body.parse(c.req.body) || !body.text("oldPassword", oldPassword) || !body.text("newPassword", newPassword)) {
      return c.error(400, body.error());
    }
    if (newPassword.size() < 6) return c.error(400, "新密码至少 6 位");
    model::User u;
    // The user is looked up by the token's subject, so a deleted user gets 401 even with a valid
    // token.
    if (db.First(u, "id = ?", {sub})) return c.error(401, "用户不存在");
    // The old password must match before the new hash is computed.
    if (!util::bcryptVerify(oldPassword, u.PasswordHash)) return c.error(400, "原密码错误");
    auto hash = util::bcryptHash(newPassword, kBcryptCost);
    if (!hash) return c.error(500, "密码哈希失败");
    // Only the hash column is written; tokens already issued stay valid.
    if (db.Update<model::User>("id = ?", {u.ID}, {{"password_hash", database::Param(*hash)}})) {
      return c.error(500, "更新密码失败");
    }
    recordAudit(db, userAudit("update", u.ID, "password changed", sub, u.Username));
    c.json(200, std::string(R"({"ok":true})"));
  }

  void meHandler(http::Context& c) {
    if (!c.user) return c.error(401, "未认证");
    // Only the administrator's codes are known without asking the database.
    if (c.userField("role") != "admin" && c.offload()) return;
    std::string out;
    util::JsonWriter w(out);
    w.beginObject().key("permissions");
    writeCodes(w, getUserPermissionCodes(db, c.userField("role")));
    w.key("role").string(c.userField("role"));
    w.key("sub").string(c.userField("sub"));
    w.key("username").string(c.userField("username"));
    w.endObject();
    c.json(200, std::move(out));
  }
};

}  // namespace

// Whole days are handled here because the duration parser gets no day unit; "7d" gives
// 7*86400*10^9 = 604800000000000 ns.
std::int64_t parseLifetime(std::string_view text, std::int64_t fallback) {
  std::string_view s = util::trimSpace(text);
  if (s.empty()) return fallback;
  if (s.back() == 'd') {
    std::int64_t days;
    // 106751 days is the largest count whose nanoseconds fit in int64 (about 9.2233e18); a day
    // count out of that range tries the duration parser next.
    if (util::parseInt64(s.substr(0, s.size() - 1), days) && days <= 106751 && days >= -106751) {
      return days * 24 * 3600 * kSecond;
    }
  }
  std::int64_t d;
  if (util::parseDuration(s, d)) return d;
  return fallback;
}

std::string randomJTI() {
  unsigned char bytes[16];
  // 16 random bytes give the 32 hex digits of an identifier.
  if (util::randomBytes(bytes, sizeof bytes)) {
    return util::toHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }
  // When the random source fails, the identifier is the clock's nanosecond count in hex instead,
  // at most 16 digits.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(ns.count()));
  return buf;
}

std::optional<std::vector<std::string>> getUserPermissionCodes(database::Database& db, std::string_view role) {
  std::vector<std::string> codes;
  // The administrator gets every code in the catalogue, with no database query.
  if (role == "admin") {
    for (const auto& p : model::AllPermissions()) codes.emplace_back(p.code);
    return codes;
  }
  database::Rows rows;
  if (db.exec("SELECT permissions.code FROM \"role_permissions\" JOIN permissions ON permissions.id = "
              "role_permissions.permission_id WHERE role_permissions.role = $1",
              {std::string(role)}, &rows) ||
      rows.size() == 0) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) codes.emplace_back(rows.get(i, 0));
  return codes;
}

std::string signToken(const config::Config& cfg, std::int64_t lifetimeNs, std::string_view type, const model::User& u) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  middleware::JWTClaims claims;
  claims.Username = u.Username;
  claims.Role = u.Role;
  claims.TokenType = std::string(type);
  claims.Subject = u.ID;
  // Integer division floors the issue time to whole seconds.
  claims.IssuedAt = static_cast<double>(now / kSecond);
  // The sum is taken in long double so that a huge lifetime cannot overflow int64; with now =
  // 1700000000.5 s and two hours, exp = 1700007200.5 and floor gives 1700007200.
  long double exp = (static_cast<long double>(now) + static_cast<long double>(lifetimeNs)) / kSecond;
  claims.ExpiresAt = static_cast<double>(std::floor(exp));
  claims.ID = randomJTI();
  return middleware::encodeToken(claims, cfg.JWTSecret);
}

void ensureDefaultAdmin(database::Database& db, const config::Config& cfg) {
  std::string username = cfg.DefaultAdminUsername.empty() ? "admin" : cfg.DefaultAdminUsername;
  model::User existing;
  // No error from First means a user with this name exists, so nothing is created; only the
  // username is compared.
  if (!db.First(existing, "username = ?", {username})) return;
  std::string password = cfg.DefaultAdminPassword.empty() ? "mave@406" : cfg.DefaultAdminPassword;
  auto hash = util::bcryptHash(password, kBcryptCost);
  // The hash fails only for the reasons given in the log text, and then no administrator is
  // created.
  if (!hash) {
    log::Error("默认 admin 密码哈希失败", {{"error", "password is longer than 72 bytes or holds a NUL byte"}});
    return;
  }
  model::User u;
  u.Username = username;
  u.Email = cfg.DefaultAdminEmail.empty() ? "admin@localhost" : cfg.DefaultAdminEmail;
  u.PasswordHash = *hash;
  u.FullName = "系统管理员";
  u.Role = "admin";
  u.Active = true;
  if (auto e = db.Insert(u)) {
    log::Error("创建默认 admin 失败", {{"error", e.message}});
    return;
  }
  recordAudit(db, userAudit("create", u.ID, "default admin created", u.ID, u.Username));
  log::Info("默认 admin 用户已创建", {{"username", u.Username}});
}

void RegisterAuthRoutes(http::RouteGroup& group, database::Database& db, const config::Config& cfg,
                        middleware::LoginLimiter& limiter, middleware::RevocationList& revoked) {
  // Runs once at registration, so the default administrator exists before the first login.
  ensureDefaultAdmin(db, cfg);
  // One shared object is captured by every route lambda, and the references it holds are used on
  // each request.
  auto routes = std::make_shared<AuthRoutes>(AuthRoutes{db, cfg, limiter, revoked});
  group.POST("/auth/register", {[routes](http::Context& c) { routes->registerHandler(c); }});
  group.POST("/auth/login", {[routes](http::Context& c) { routes->loginHandler(c); }});
  group.POST("/auth/refresh", {[routes](http::Context& c) { routes->refreshHandler(c); }});
  group.POST("/auth/logout", {[routes](http::Context& c) { routes->logoutHandler(c); }});
  group.POST("/auth/change-password", {[routes](http::Context& c) { routes->changePasswordHandler(c); }});
  group.GET("/auth/me", {[routes](http::Context& c) { routes->meHandler(c); }}, http::Exec::Inline);
}

}  // namespace cocoon::handler
