// Authentication, permissions, users, roles and the audit trail through the
// real server binary.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "database/migrate.h"
#include "database/init.h"
#include "integration/api.h"
#include "middleware/auth.h"
#include "middleware/permission.h"
#include "util/crypto.h"

namespace ct = cocoon::testing;
using namespace cocoon;

namespace {

std::string payloadOf(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  return *util::base64UrlDecode(token.substr(first + 1, second - first - 1));
}

boost::json::object claimsOf(const std::string& token) { return boost::json::parse(payloadOf(token)).as_object(); }

std::string body(const boost::json::object& o) { return boost::json::serialize(o); }

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ct::RunningServer>(settings());
    ASSERT_TRUE(server->ready) << server->process->err();
    port = server->port;
  }
  virtual std::map<std::string, std::string> settings() { return {}; }
  ct::ApiResponse call(const std::string& method, const std::string& path, const std::string& token = "",
                       const std::string& b = "", ct::HeaderList h = {}) {
    return ct::call(port, method, path, token, b, std::move(h));
  }
  std::string newestAudit(const std::string& column) {
    return server->database->scalar("SELECT " + column + " FROM audit_logs ORDER BY created_at DESC LIMIT 1");
  }
  std::unique_ptr<ct::RunningServer> server;
  int port = 0;
};

}  // namespace

TEST_F(Identity, DefaultAdminExistsAndLogsIn) {
  auto t = ct::login(port, "admin", "mave@406");
  ASSERT_FALSE(t.access.empty());
  auto me = call("GET", "/api/v1/auth/me", t.access);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.json.at("role"), "admin");
  EXPECT_EQ(me.json.at("permissions").as_array().size(), 15u);
  EXPECT_EQ(me.body.rfind("{\"permissions\":[\"dashboard:view\",", 0), 0u) << me.body;
  EXPECT_EQ(server->database->scalar("SELECT full_name || ' ' || role || ' ' || email FROM users"),
            "系统管理员 admin admin@localhost");
  EXPECT_EQ(ct::countLines(server->process->err(), {"INFO 默认 admin 用户已创建 username=admin"}), 1);
  EXPECT_EQ(server->database->scalar("SELECT action || '|' || resource || '|' || description || '|' || username || "
                                     "'|' || (target_id = user_id::text)::text FROM audit_logs WHERE action = 'create'"),
            "create|users|default admin created|admin|true");
}

TEST_F(Identity, GuardRejections) {
  auto t = ct::login(port, "admin", "mave@406");
  auto c = claimsOf(t.access);
  middleware::JWTClaims forged;
  forged.Username = "admin";
  forged.Role = "admin";
  forged.TokenType = "access";
  forged.Subject = std::string(c.at("sub").as_string());
  forged.ExpiresAt = static_cast<double>(util::Time::now().unixSeconds() + 600);
  std::string otherSecret = middleware::encodeToken(forged, "not-the-secret");
  auto expiredClaims = forged;
  expiredClaims.ExpiresAt = static_cast<double>(util::Time::now().unixSeconds() - 1);
  std::string expired = middleware::encodeToken(expiredClaims, "dev-jwt-key-replace-at-setup");
  std::string none = util::base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                     util::base64UrlEncode(payloadOf(t.access)) + ".";
  struct Case {
    const char* name;
    std::string header;
    int status;
    const char* error;
  } cases[] = {
      {"no header", "", 401, "未提供认证信息"},
      {"lower-case scheme", "bearer " + t.access, 200, ""},
      {"other scheme", "Token " + t.access, 401, "认证格式错误"},
      {"scheme alone", "Bearer", 401, "认证格式错误"},
      {"empty token (the trailing blank is not part of the header value)", "Bearer ", 401, "认证格式错误"},
      {"blank token", "Bearer  x", 401, "认证失败"},
      {"other secret", "Bearer " + otherSecret, 401, "认证失败"},
      {"alg none", "Bearer " + none, 401, "认证失败"},
      {"expired", "Bearer " + expired, 401, "认证失败"},
      {"refresh as access", "Bearer " + t.refresh, 401, "认证失败"},
  };
  for (const auto& k : cases) {
    ct::HeaderList h;
    if (!k.header.empty()) h.emplace_back("Authorization", k.header);
    auto r = call("GET", "/api/v1/auth/me", "", "", h);
    EXPECT_EQ(r.status, k.status) << k.name;
    if (k.status != 200) {
      EXPECT_EQ(r.body, std::string(R"({"error":")") + k.error + "\"}") << k.name;
    }
  }
  EXPECT_EQ(call("GET", "/api/v1/health").status, 200);
  EXPECT_EQ(call("POST", "/api/v1/auth/logout").status, 401);
}

TEST_F(Identity, LogoutRevokesTheAccessTokenOnly) {
  auto t = ct::login(port, "admin", "mave@406");
  EXPECT_EQ(call("POST", "/api/v1/auth/logout", t.access).body, R"({"ok":true})");
  auto after = call("GET", "/api/v1/auth/me", t.access);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.error(), "令牌已注销，请重新登录");
  auto refreshed = call("POST", "/api/v1/auth/refresh", "", body({{"refreshToken", t.refresh}}));
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
}

TEST_F(Identity, RefreshTokenIsHonouredOnceEvenConcurrently) {
  auto t = ct::login(port, "admin", "mave@406");
  auto first = call("POST", "/api/v1/auth/refresh", "", body({{"refreshToken", t.refresh}}));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.json.at("user").at("username"), "admin");
  auto second = call("POST", "/api/v1/auth/refresh", "", body({{"refreshToken", t.refresh}}));
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.error(), "刷新令牌已注销");

  std::string fresh(first.json.at("refreshToken").as_string());
  std::vector<int> statuses(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = call("POST", "/api/v1/auth/refresh", "", body({{"refreshToken", fresh}})).status;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);

  struct Case {
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"", 400, "refreshToken 不能为空"},
      {R"({"refreshToken":"   "})", 400, "refreshToken 不能为空"},
      {R"({"refreshToken":5})", 400, "refreshToken 不能为空"},
      {body({{"refreshToken", t.access}}), 401, "刷新令牌无效"},
      {R"({"refreshToken":"x.y.z"})", 401, "刷新令牌无效"},
  };
  for (const auto& k : cases) {
    auto r = call("POST", "/api/v1/auth/refresh", "", k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.error(), k.error) << k.body;
  }
  middleware::JWTClaims noExp;
  noExp.TokenType = "refresh";
  noExp.Subject = t.id;
  noExp.ID = "no-exp";
  auto r = call("POST", "/api/v1/auth/refresh", "",
                body({{"refreshToken", middleware::encodeToken(noExp, "dev-jwt-key-replace-at-setup")}}));
  EXPECT_EQ(r.error(), "刷新令牌无效") << "a refresh token without expiry is never honoured";
}

TEST_F(Identity, RegistrationRules) {
  auto ok = call("POST", "/api/v1/auth/register", "",
                 R"({"username":"farmhand","email":"f@farm.test","password":"secret1","role":"admin","fullName":"F H"})");
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.json.at("user").at("role"), "viewer");
  EXPECT_EQ(ok.json.at("user").at("permissions").as_array().size(), 7u);
  EXPECT_EQ(ok.body.find("{\"accessToken\":"), 0u);
  EXPECT_NE(ok.body.find(R"("user":{"email":"f@farm.test","fullName":"F H","id":")"), std::string::npos) << ok.body;
  EXPECT_EQ(newestAudit("description"), "user registered");

  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {R"({"username":"ab","email":"x@y","password":"secret1"})", "username 至少3位，password 至少6位"},
      {R"({"username":"abc","email":"x@y","password":"12345"})", "username 至少3位，password 至少6位"},
      {R"({"username":"farmhand","email":"other@y","password":"secret1"})", "username or email already taken"},
      {R"({"username":"other","email":"f@farm.test","password":"secret1"})", "username or email already taken"},
      {R"({"username":"longpw","email":"l@y","password":")" + std::string(73, 'p') + "\"}", "密码哈希失败"},
      {R"({"username":"noemail1","password":"secret1"})", ""},
      {R"({"username":"noemail2","password":"secret1"})", "username or email already taken"},
      {R"({"username":5})", nullptr},
  };
  for (const auto& k : cases) {
    auto r = call("POST", "/api/v1/auth/register", "", k.body);
    if (k.error && std::string(k.error).empty()) {
      EXPECT_EQ(r.status, 201) << k.body;
      continue;
    }
    EXPECT_EQ(r.status, 400) << k.body;
    if (k.error) {
      EXPECT_EQ(r.error(), k.error) << k.body;
    } else {
      EXPECT_FALSE(r.error().empty());
    }
  }
  EXPECT_EQ(call("POST", "/api/v1/auth/register", "", "").error(), "EOF");
}

TEST_F(Identity, LoginByEmailAuditAndDisabledAccounts) {
  ct::makeUser(*server, "carol");
  auto t = ct::login(port, "carol@farm.test", "secret-pw", {{"User-Agent", "probe/1.0"}});
  ASSERT_FALSE(t.access.empty());
  EXPECT_EQ(newestAudit("action || '|' || description || '|' || ip_address || '|' || user_agent"),
            "login|user login|127.0.0.1|probe/1.0");
  auto wrong = call("POST", "/api/v1/auth/login", "", R"({"username":"carol","password":"nope-nope"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error(), "用户名或密码错误");
  EXPECT_EQ(call("POST", "/api/v1/auth/login", "", "not json").error(), "用户名或密码错误");

  server->database->exec("UPDATE users SET active = false WHERE username = 'carol'");
  auto disabled = call("POST", "/api/v1/auth/login", "", R"({"username":"carol","password":"secret-pw"})");
  EXPECT_EQ(disabled.status, 401);
  EXPECT_EQ(disabled.error(), "账号已禁用");
  EXPECT_EQ(call("GET", "/api/v1/auth/me", t.access).status, 200) << "issued tokens live on";
}

TEST_F(Identity, LimiterLocksAfterFiveFailures) {
  ct::makeUser(*server, "dave");
  for (int i = 0; i < 5; ++i) {
    std::string name = i % 2 ? " DAVE " : "dave";
    call("POST", "/api/v1/auth/login", "", body({{"username", name}, {"password", "wrong-pw"}}));
  }
  auto locked = call("POST", "/api/v1/auth/login", "", R"({"username":"dave","password":"secret-pw"})");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, R"({"error":"登录尝试过多，已锁定，请稍后再试","retry":15})");

  // A disabled user with the right password neither counts nor clears.
  ct::makeUser(*server, "erin");
  for (int i = 0; i < 4; ++i) call("POST", "/api/v1/auth/login", "", R"({"username":"erin","password":"bad-pw"})");
  server->database->exec("UPDATE users SET active = false WHERE username = 'erin'");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("POST", "/api/v1/auth/login", "", R"({"username":"erin","password":"secret-pw"})").error(),
              "账号已禁用");
  }
  call("POST", "/api/v1/auth/login", "", R"({"username":"erin","password":"bad-pw"})");
  EXPECT_EQ(call("POST", "/api/v1/auth/login", "", R"({"username":"erin","password":"secret-pw"})").status, 429);
}

TEST_F(Identity, ChangePasswordFlow) {
  auto t = ct::makeUser(*server, "frank");
  struct Case {
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"oldPassword":"secret-pw","newPassword":"short"})", 400, "新密码至少 6 位"},
      {R"({"oldPassword":"wrong-pw","newPassword":"longer-pw"})", 400, "原密码错误"},
      {R"({"oldPassword":"secret-pw","newPassword":")" + std::string(73, 'n') + "\"}", 500, "密码哈希失败"},
      {R"({"oldPassword":"secret-pw","newPassword":"brand-new"})", 200, ""},
  };
  for (const auto& k : cases) {
    auto r = call("POST", "/api/v1/auth/change-password", t.access, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.error(), k.error) << k.body;
  }
  EXPECT_EQ(newestAudit("description || '|' || username"), "password changed|frank");
  EXPECT_TRUE(ct::login(port, "frank", "secret-pw").access.empty());
  EXPECT_FALSE(ct::login(port, "frank", "brand-new").access.empty());
}

TEST_F(Identity, MeReportsTheRolesCodes) {
  auto viewer = ct::makeUser(*server, "gina");
  auto me = call("GET", "/api/v1/auth/me", viewer.access);
  EXPECT_EQ(me.json.at("permissions").as_array().size(), 7u);
  EXPECT_EQ(me.json.at("username"), "gina");
  auto nobody = ct::makeUser(*server, "hank", "user");
  EXPECT_NE(call("GET", "/api/v1/auth/me", nobody.access).body.find(R"({"permissions":null,"role":"user")"),
            std::string::npos);
}

TEST_F(Identity, PermissionGuardOnIdentityRoutes) {
  auto viewer = ct::makeUser(*server, "ivan");
  auto op = ct::makeUser(*server, "judy", "operator");
  auto odd = ct::makeUser(*server, "kim", "user");
  struct Case {
    std::string token;
    const char* method;
    const char* path;
    int status;
    std::string error;
  } cases[] = {
      {viewer.access, "GET", "/api/v1/users", 403, "权限不足，需要：user:manage"},
      {op.access, "GET", "/api/v1/users", 403, "权限不足，需要：user:manage"},
      {op.access, "GET", "/api/v1/audit-logs", 403, "权限不足，需要：audit:read"},
      {viewer.access, "POST", "/api/v1/audit-logs", 403, "权限不足，需要：audit:read"},
      {odd.access, "GET", "/api/v1/roles", 403, "权限不足，需要：user:manage"},
      {odd.access, "GET", "/api/v1/permissions", 403, "权限不足，需要：user:manage"},
  };
  for (const auto& k : cases) {
    auto r = call(k.method, k.path, k.token, std::string(k.method) == "POST" ? R"({"action":"x"})" : "");
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.error(), k.error) << k.path;
  }
}

TEST_F(Identity, RolesPermissionsAndUsers) {
  auto admin = ct::login(port, "admin", "mave@406");
  auto roles = call("GET", "/api/v1/roles", admin.access);
  ASSERT_EQ(roles.status, 200);
  std::vector<std::pair<std::string, size_t>> got;
  for (const auto& r : roles.json.as_array()) {
    got.emplace_back(std::string(r.at("role").as_string()), r.at("permissions").as_array().size());
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, size_t>>{{"admin", 15}, {"operator", 13}, {"viewer", 7}, {"farmer", 8}}));
  EXPECT_EQ(roles.body.rfind(R"([{"role":"admin","name":"管理员","permissions":["alarm:ack",)", 0), 0u);

  auto perms = call("GET", "/api/v1/permissions", admin.access);
  ASSERT_EQ(perms.json.as_array().size(), 15u);
  EXPECT_EQ(perms.json.as_array()[0].at("code"), "alarm:ack");

  auto lee = ct::makeUser(*server, "lee");
  auto users = call("GET", "/api/v1/users", admin.access);
  ASSERT_EQ(users.json.as_array().size(), 2u);
  EXPECT_EQ(users.json.as_array()[0].at("username"), "lee") << "newest first";
  EXPECT_EQ(users.body.find("password"), std::string::npos);
  EXPECT_EQ(users.body.find("updatedAt"), std::string::npos);
  auto one = call("GET", "/api/v1/users/" + lee.id, admin.access);
  EXPECT_EQ(one.body.rfind("{\"active\":true,\"createdAt\":", 0), 0u) << one.body;
  EXPECT_EQ(call("GET", "/api/v1/users/not-a-uuid", admin.access).error(), "user not found");
  EXPECT_EQ(call("GET", "/api/v1/users/00000000-0000-0000-0000-000000000000", admin.access).status, 404);
}

TEST_F(Identity, UpdateUser) {
  auto admin = ct::login(port, "admin", "mave@406");
  auto mia = ct::makeUser(*server, "mia");
  ct::makeUser(*server, "ned");
  std::string path = "/api/v1/users/" + mia.id;
  auto audits = [&] { return server->database->scalar("SELECT count(*) FROM audit_logs WHERE target_id = '" + mia.id + "' AND action <> 'login' AND action <> 'create'"); };

  auto farmer = call("PATCH", path, admin.access, R"({"role":"farmer","note":"x"})");
  EXPECT_EQ(farmer.status, 200);
  EXPECT_EQ(farmer.json.at("role"), "farmer");
  EXPECT_EQ(newestAudit("action || '|' || description || '|' || metadata::text || '|' || username"),
            R"(role_change|role changed to farmer|{"note": "x", "role": "farmer"}|admin)");

  auto bad = call("PATCH", path, admin.access, R"({"role":"Admin"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "无效的角色，可选：admin, operator, viewer, farmer");
  EXPECT_EQ(call("PATCH", path, admin.access, R"({"role":5})").status, 400);

  std::string before = audits();
  auto taken = call("PATCH", path, admin.access, R"({"email":"ned@farm.test"})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.error(), "更新失败");
  EXPECT_EQ(audits(), before) << "a rejected update writes no audit record";

  auto empty = call("PATCH", path, admin.access, "{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(newestAudit("action || '|' || metadata::text"), "update|{}");

  auto renamed = call("PATCH", path, admin.access, R"({"fullName":"Mia M","active":false})");
  EXPECT_EQ(renamed.json.at("fullName"), "Mia M");
  EXPECT_EQ(renamed.json.at("active"), false);
  EXPECT_EQ(call("PATCH", path, admin.access, R"({"fullName":null})").json.at("fullName"), nullptr);
  EXPECT_EQ(call("POST", "/api/v1/auth/login", "", R"({"username":"mia","password":"secret-pw"})").error(), "账号已禁用");
  EXPECT_EQ(call("GET", "/api/v1/auth/me", mia.access).status, 200);

  // The record is written whatever the body holds: a NUL, which the jsonb
  // column refuses, is stored as U+FFFD; a huge body as its size only.
  before = audits();
  auto nul = call("PATCH", path, admin.access, R"({"fullName":"Mia\u0000M","x\u0000":"\\u0000"})");
  EXPECT_EQ(nul.status, 200);
  EXPECT_EQ(audits(), std::to_string(std::stoi(before) + 1));
  EXPECT_EQ(newestAudit("metadata->>'fullName'"), "Mia\uFFFDM");
  EXPECT_EQ(newestAudit("metadata->>'x\uFFFD'"), "\\u0000") << "an escaped backslash is not an escape";
  std::string huge = R"({"fullName":"Mia","ignored":")" + std::string(100000, 'z') + "\"}";
  EXPECT_EQ(call("PATCH", path, admin.access, huge).status, 200);
  EXPECT_EQ(newestAudit("metadata::text"), R"({"bytes": 100031, "truncated": true})");
  EXPECT_EQ(server->process->err().find("记录审计日志失败"), std::string::npos);

  EXPECT_EQ(call("PATCH", "/api/v1/users/nope", admin.access, "{}").error(), "user not found");
  EXPECT_EQ(call("PATCH", path, admin.access, "[1]").status, 400);
}

TEST_F(Identity, AuditEndpoints) {
  auto admin = ct::login(port, "admin", "mave@406");
  auto created = call("POST", "/api/v1/audit-logs", admin.access,
                      R"({"action":"export","resource":"rooms","metadata":{"a":1}})", {{"User-Agent", "ui/2"}});
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_NE(created.body.find(R"("metadata":{"a":1})"), std::string::npos) << created.body;
  EXPECT_EQ(created.json.at("userAgent"), "ui/2");
  EXPECT_EQ(created.json.at("username"), "admin");
  auto nul = call("POST", "/api/v1/audit-logs", admin.access, R"({"action":"note","metadata":["a\u0000"]})");
  EXPECT_EQ(nul.status, 201) << nul.body;
  EXPECT_EQ(nul.json.at("metadata"), boost::json::parse(R"(["a\ufffd"])"));
  auto bare = call("POST", "/api/v1/audit-logs", admin.access, R"({"action":"view"})");
  EXPECT_EQ(bare.body.find("metadata"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/v1/audit-logs", admin.access, R"({"action":""})").error(), "action 不能为空");
  EXPECT_EQ(call("POST", "/api/v1/audit-logs", admin.access, R"({"action":1})").status, 400);

  server->database->exec("INSERT INTO audit_logs (action, created_at) SELECT 'bulk', now() - g * interval '1 second' "
                         "FROM generate_series(1, 600) g");
  struct Case {
    const char* query;
    size_t count;
  } cases[] = {{"", 100}, {"?limit=1000", 500}, {"?limit=0", 100}, {"?limit=-5", 100}, {"?limit=abc", 100}, {"?limit=7", 7}};
  for (const auto& k : cases) {
    auto r = call("GET", std::string("/api/v1/audit-logs") + k.query, admin.access);
    ASSERT_TRUE(r.json.is_array()) << k.query;
    EXPECT_EQ(r.json.as_array().size(), k.count) << k.query;
  }
  auto newest = call("GET", "/api/v1/audit-logs?limit=1", admin.access);
  EXPECT_EQ(newest.json.as_array()[0].at("action"), "view");
}

TEST_F(Identity, AccessLifetimeFromSettings) {
  struct Case {
    const char* setting;
    std::int64_t seconds;
  } cases[] = {{"30m", 1800}, {"7d", 604800}, {"1.5d", 7200}, {"2H", 7200}, {"0", 0}};
  for (const auto& k : cases) {
    ct::RunningServer s(std::map<std::string, std::string>{{"JWT_EXPIRES_IN", k.setting}});
    ASSERT_TRUE(s.ready);
    auto t = ct::login(s.port, "admin", "mave@406");
    auto c = claimsOf(t.access);
    EXPECT_EQ(c.at("exp").as_int64() - c.at("iat").as_int64(), k.seconds) << k.setting;
    auto r = claimsOf(t.refresh);
    EXPECT_EQ(r.at("exp").as_int64() - r.at("iat").as_int64(), 604800);
    if (k.seconds == 0) {
      EXPECT_EQ(ct::call(s.port, "GET", "/api/v1/auth/me", t.access).error(), "认证失败");
    }
  }
}

TEST(PermissionGuard, RolesAgainstCodes) {
  ct::TestDatabase t;
  ASSERT_EQ(database::migrate(t.db()), "");
  database::seedPermissions(t.db());
  middleware::resetRolePermissionCache();
  auto run = [&](std::optional<std::string> role, const std::string& code) {
    http::Request req;
    std::vector<http::Handler> chain{middleware::RequirePermission(t.db(), code),
                                     [](http::Context& c) { c.status(200); }};
    http::Context c(req, &chain, {});
    if (role) c.user = http::Identity{{"sub", "x"}, {"username", "u"}, {"role", *role}};
    c.next();
    if (c.offloadRequested()) c.runOnWorker();  // what the server does when the guard must read grants
    return std::to_string(c.res.status) + " " + c.res.body;
  };
  struct Case {
    std::optional<std::string> role;
    const char* code;
    std::string out;
  } cases[] = {
      {"viewer", "room:write", R"(403 {"error":"权限不足，需要：room:write"})"},
      {"farmer", "threshold:read", R"(403 {"error":"权限不足，需要：threshold:read"})"},
      {"farmer", "alarm:ack", "200 "},
      {"operator", "video:record", "200 "},
      {"operator", "user:manage", R"(403 {"error":"权限不足，需要：user:manage"})"},
      {"user", "room:read", R"(403 {"error":"权限不足，需要：room:read"})"},
      {"", "room:read", R"(403 {"error":"权限不足，需要：room:read"})"},
      {"admin", "anything:at-all", "200 "},
      {std::nullopt, "room:read", R"(401 {"error":"未认证"})"},
  };
  for (const auto& k : cases) EXPECT_EQ(run(k.role, k.code), k.out) << k.role.value_or("(none)") << " " << k.code;

  // Grants gone: admin still passes; an empty cache reloads on every check,
  // so a grant added by hand counts at once.
  t.exec("DELETE FROM role_permissions");
  middleware::resetRolePermissionCache();
  EXPECT_EQ(run("admin", "room:write"), "200 ");
  EXPECT_EQ(run("viewer", "room:read"), R"(403 {"error":"权限不足，需要：room:read"})");
  t.exec("INSERT INTO role_permissions (role, permission_id) SELECT 'viewer', id FROM permissions WHERE code = 'room:read'");
  EXPECT_EQ(run("viewer", "room:read"), "200 ");
}

TEST(TokenLifetime, ACheckedTokenStillExpires) {
  ct::RunningServer s(std::map<std::string, std::string>{{"JWT_EXPIRES_IN", "2s"}});
  ASSERT_TRUE(s.ready);
  auto t = ct::login(s.port, "admin", "mave@406");
  EXPECT_EQ(ct::call(s.port, "GET", "/api/v1/auth/me", t.access).status, 200);
  EXPECT_EQ(ct::call(s.port, "GET", "/api/v1/auth/me", t.access).status, 200);  // answered from the checked tokens
  auto exp = claimsOf(t.access).at("exp").as_int64();
  while (util::Time::now().unixSeconds() < exp) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ct::call(s.port, "GET", "/api/v1/auth/me", t.access).error(), "认证失败");
}
