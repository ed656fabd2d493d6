// The server binary as a whole: start-up exits, the global middleware and the
// request log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "integration/server.h"

using namespace cocoon::testing;

namespace {
const char* kSecurityHeaders[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
     "script-src 'self' 'unsafe-inline'; connect-src 'self' ws: wss:; font-src 'self' data:; object-src 'none'; "
     "frame-ancestors 'none'"},
    {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
};
const char* kCorsHeaders[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                              "Access-Control-Allow-Headers", "Access-Control-Allow-Credentials", "Vary"};

void expectSecurityHeaders(const HttpResponse& r) {
  for (auto& h : kSecurityHeaders) EXPECT_EQ(r.header(h[0]), h[1]) << h[0];
}
}  // namespace

class Spine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RunningServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static RunningServer* server_;
};
RunningServer* Spine::server_ = nullptr;

TEST_F(Spine, HealthAnswersWithoutToken) {
  ASSERT_TRUE(server_->ready) << server_->process->err();
  auto r = server_->get("/api/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  expectSecurityHeaders(r);
}

TEST_F(Spine, PreflightWithAllowedOrigin) {
  ASSERT_TRUE(server_->ready);
  auto r = httpRequest(server_->port, "OPTIONS", "/api/v1/rooms", {{"Origin", "http://localhost:5174"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "http://localhost:5174");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-API-Key");
  EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.header("Vary"), "Origin");
  expectSecurityHeaders(r);
  std::string log = server_->logAfter("method=OPTIONS path=/api/v1/rooms status=204");
  EXPECT_EQ(countLines(log, {"INFO 请求 method=OPTIONS path=/api/v1/rooms status=204 latency=", " ip=127.0.0.1"}), 1);
}

TEST_F(Spine, PreflightWithoutOrDisallowedOriginStill204) {
  ASSERT_TRUE(server_->ready);
  struct Case {
    const char* target;
    const char* origin;
  } cases[] = {{"/api/v1/rooms", nullptr}, {"/no/such/route", nullptr}, {"/api/v1/rooms", "https://localhost:5174"},
               {"/ws", "http://evil.example"}};
  for (const auto& c : cases) {
    HeaderList h;
    if (c.origin) h.emplace_back("Origin", c.origin);
    auto r = httpRequest(server_->port, "OPTIONS", c.target, h);
    EXPECT_EQ(r.status, 204) << c.target;
    for (const char* name : kCorsHeaders) EXPECT_FALSE(r.hasHeader(name)) << name;
    expectSecurityHeaders(r);
  }
}

TEST_F(Spine, PrefixOriginIsEchoedOnNormalRequests) {
  ASSERT_TRUE(server_->ready);
  auto allowed = server_->get("/api/v1/health", {{"Origin", "http://192.168.1.20:8080"}});
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://192.168.1.20:8080");
  auto denied = server_->get("/api/v1/health", {{"Origin", "http://example.com"}});
  EXPECT_EQ(denied.status, 200);
  for (const char* name : kCorsHeaders) EXPECT_FALSE(denied.hasHeader(name)) << name;
}

TEST_F(Spine, UnmatchedPathIs404WithSecurityHeadersAndOneRecordWithoutQuery) {
  ASSERT_TRUE(server_->ready);
  auto r = server_->get("/api/v1/unknown-route-x?token=secret&a=1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  expectSecurityHeaders(r);
  std::string log = server_->logAfter("path=/api/v1/unknown-route-x ");
  EXPECT_EQ(countLines(log, {"INFO 请求 method=GET path=/api/v1/unknown-route-x status=404 latency="}), 1);
  EXPECT_EQ(log.find("token=secret"), std::string::npos);
}

TEST_F(Spine, LogLinesHaveTheDateTimeLevelShape) {
  ASSERT_TRUE(server_->ready);
  std::string log = server_->process->err();
  std::string first = log.substr(0, log.find('\n'));
  // 2026/12/15 08:25:51 INFO ...
  ASSERT_GE(first.size(), 20u);
  for (size_t i : {4u, 7u}) EXPECT_EQ(first[i], '/');
  EXPECT_EQ(first[10], ' ');
  for (size_t i : {13u, 16u}) EXPECT_EQ(first[i], ':');
  EXPECT_EQ(first.substr(19, 6), " INFO ");
}

TEST(StartupFailure, BadPortFailsConfiguration) {
  ChildProcess p(serverBinary(), baseEnv({{"PORT", "abc"}}));
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(countLines(p.err(), {"ERROR 配置加载失败 err="}), 1) << p.err();
  EXPECT_NE(p.err().find("abc"), std::string::npos);
}

TEST(StartupFailure, ListenerFailures) {
  // Hold a port so that the server finds it in use.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int no = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string busy = std::to_string(ntohs(addr.sin6_port));

  TestDatabase database;
  for (const std::string& port : {busy, std::string("99999"), std::string("-1")}) {
    ChildProcess p(serverBinary(), baseEnv({{"PORT", port}, {"PG", database.url()}}));
    EXPECT_EQ(p.wait(), 1) << port;
    EXPECT_EQ(countLines(p.err(), {"ERROR 服务启动失败 err="}), 1) << p.err();
    EXPECT_EQ(countLines(p.err(), {"INFO 🚀", "启动 addr=:" + port + " apiPrefix=/api/v1"}), 1) << p.err();
  }
  close(fd);
}

TEST(StartupRedis, UnparsableUrlIsSilentUnreachableIsAWarning) {
  RunningServer silent(std::map<std::string, std::string>{{"REDIS", "not a url"}});
  ASSERT_TRUE(silent.ready) << silent.process->err();
  EXPECT_EQ(silent.process->err().find("Redis"), std::string::npos) << silent.process->err();

  RunningServer down(std::map<std::string, std::string>{{"REDIS", "redis://127.0.0.1:" + std::to_string(freePort())}});
  ASSERT_TRUE(down.ready) << down.process->err();
  EXPECT_EQ(countLines(down.process->err(), {"WARN Redis 连接失败 err="}), 1) << down.process->err();
}
