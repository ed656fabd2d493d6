// The server binary as a whole: start-up exits, the global middleware and the
// request log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

namespace {
// Milliseconds until the peer closes, skipping whatever it sends; -1 if it
// is still open after waitMs.
int closesWithin(HttpConnection& conn, int waitMs) {
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  for (;;) {
    pollfd p{conn.fd(), POLLIN, 0};
    if (elapsed() >= waitMs || poll(&p, 1, waitMs - elapsed()) <= 0) return -1;
    char buf[4096];
    if (::recv(conn.fd(), buf, sizeof buf, 0) <= 0) return elapsed();
  }
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
}  // namespace

TEST(ConnectionLimits, SettingsReachTheListener) {
  RunningServer s({{"HTTP_HEADER_TIMEOUT", "300ms"}, {"HTTP_IDLE_TIMEOUT", "600ms"}, {"MAX_CONNECTIONS", "3"}});
  ASSERT_TRUE(s.ready) << s.process->err();
  HttpConnection half(s.port);
  half.sendRaw("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n");
  int ms = closesWithin(half, 5000);
  EXPECT_GE(ms, 250) << "half a header is closed after the header limit";

  HttpConnection a(s.port), b(s.port), c(s.port);
  for (auto* conn : {&a, &b, &c}) EXPECT_EQ(conn->request("GET", "/api/v1/health").status, 200);
  HttpConnection fourth(s.port);
  int refused = closesWithin(fourth, 2000);
  EXPECT_GE(refused, 0);
  EXPECT_LT(refused, 1000) << "past MAX_CONNECTIONS a connection is closed at once";
  EXPECT_GE(closesWithin(a, 5000), 500) << "an idle kept-alive connection is closed after the idle limit";
}

TEST(ConnectionLimits, OutOfDescriptorsTheAcceptLoopWaitsAndWarnsOnceASecond) {
  RunningServer s;
  ASSERT_TRUE(s.ready) << s.process->err();
  ASSERT_EQ(s.get("/api/v1/health").status, 200);
  pid_t pid = s.process->pid();
  rlimit before{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = openDescriptors(pid) + 2;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<std::unique_ptr<HttpConnection>> flood;
  for (int i = 0; i < 20; ++i) flood.push_back(std::make_unique<HttpConnection>(s.port));
  double cpuBefore = cpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  double cpu = cpuSeconds(pid) - cpuBefore;
  EXPECT_LT(cpu, 0.5) << "the accept loop does not spin";
  int warnings = countLines(s.process->err(), {"WARN", "接受连接失败"});
  EXPECT_GE(warnings, 1);
  EXPECT_LE(warnings, 4) << s.process->err();

  flood.clear();
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    status = s.get("/api/v1/health").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200) << "the server serves again once descriptors are free\n" << s.process->err();
}
