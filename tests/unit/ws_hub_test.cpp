// The WebSocket hub in-process, behind the real HTTP server: which token is
// taken and which is refused, the client messages, rooms, the order of the
// frames of each event family, the message size limit and the ping deadline.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "http/router.h"
#include "http/server.h"
#include "middleware/auth.h"
#include "middleware/security.h"
#include "middleware/token_blacklist.h"
#include "support/http_client.h"
#include "support/ws_client.h"
#include "util/runtime.h"
#include "util/time.h"
#include "ws/hub.h"

using namespace cocoon;
using cocoon::testing::WsClient;
namespace json = boost::json;

namespace {

constexpr const char* kSecret = "hub-test-secret";

middleware::JWTClaims claims(const std::string& type = "access", double expiresIn = 3600) {
  middleware::JWTClaims c;
  c.Username = "alice";
  c.Role = "operator";
  c.TokenType = type;
  c.Subject = "u-1";
  double now = static_cast<double>(util::Time::now().micros) / 1e6;
  c.ExpiresAt = std::floor(now + expiresIn);
  c.IssuedAt = std::floor(now);
  c.ID = "jti-" + type + std::to_string(expiresIn);
  return c;
}

std::string token(const std::string& type = "access", double expiresIn = 3600, const char* secret = kSecret) {
  return middleware::encodeToken(claims(type, expiresIn), secret);
}

std::string event(const std::string& frame) {
  json::value v = json::parse(frame);
  return std::string(v.at("event").as_string());
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { start(ws::HubOptions{}); }

  void start(ws::HubOptions options) {
    runtime_ = std::make_unique<util::Runtime>(2, 1);
    hub_ = std::make_unique<ws::Hub>(kSecret, revoked_, options);
    router_ = std::make_unique<http::Router>();
    router_->use(middleware::SecurityHeaders());
    router_->root().GET("/ws", {hub_->HandleWebSocket()}, http::Exec::Inline);
    server_ = std::make_unique<http::Server>(*runtime_, *router_, http::ServerOptions{});
    ASSERT_EQ(server_->listen(0), "");
    port_ = server_->port();
    thread_ = std::thread([this] { runtime_->run(); });
  }

  void TearDown() override { stop(); }

  void stop() {
    if (runtime_) runtime_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    hub_.reset();
    router_.reset();
    runtime_.reset();
  }

  // A client that got "auth.ok", optionally joined to rooms.
  std::unique_ptr<WsClient> accepted(std::vector<std::string> rooms = {}, WsClient::Options options = {}) {
    auto c = std::make_unique<WsClient>(port_, "/ws?token=" + token(), options);
    EXPECT_TRUE(c->connected()) << c->error();
    if (options.reading) {
      auto first = c->next();
      EXPECT_TRUE(first && event(*first) == "auth.ok");
      for (const auto& key : rooms) {
        c->send(R"({"event":"subscribe.device","deviceKey":")" + key + "\"}");
        auto reply = c->next();
        EXPECT_TRUE(reply && event(*reply) == "subscribed") << (reply ? *reply : "none");
      }
    }
    return c;
  }

  bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 400; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<util::Runtime> runtime_;
  middleware::RevocationList revoked_;
  std::unique_ptr<ws::Hub> hub_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HubTest, TakesTheTokenFromTheFirstSourceThatHasOne) {
  const std::string good = token(), bad = "not-a-token";
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {"auth.token", "/ws?auth.token=" + good, {}, true},
      {"token", "/ws?token=" + good, {}, true},
      {"header", "/ws", {{"Authorization", "Bearer " + good}}, true},
      {"auth.token before token", "/ws?auth.token=" + good + "&token=" + bad, {}, true},
      {"auth.token decides even when bad", "/ws?auth.token=" + bad + "&token=" + good, {}, false},
      {"empty auth.token falls through", "/ws?auth.token=&token=" + good, {}, true},
      {"queries before the header", "/ws?token=" + bad, {{"Authorization", "Bearer " + good}}, false},
      {"scheme spelled otherwise", "/ws", {{"Authorization", "bearer " + good}}, false},
      {"scheme without blank", "/ws", {{"Authorization", "Bearer" + good}}, false},
      {"no token at all", "/ws", {}, false},
      {"expired", "/ws?token=" + token("access", -10), {}, false},
      {"other secret", "/ws?token=" + token("access", 3600, "other"), {}, false},
      {"refresh token", "/ws?token=" + token("refresh"), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client(port_, c.target, WsClient::Options{c.headers});
    ASSERT_TRUE(client.connected()) << client.error();
    auto first = client.next();
    ASSERT_TRUE(first);
    if (c.ok) {
      EXPECT_EQ(event(*first), "auth.ok");
    } else {
      EXPECT_EQ(*first, R"({"data":{"ok":false},"event":"auth.fail"})");
      EXPECT_TRUE(client.waitClosed());
      EXPECT_EQ(client.pending(), 0u);
    }
  }
  EXPECT_TRUE(eventually([&] { return hub_->ClientCount() == 0; }));
}

TEST_F(HubTest, AuthOkCarriesEveryClaimAndARevokedTokenIsRefused) {
  auto c = claims();
  std::string t = middleware::encodeToken(c, kSecret);
  WsClient client(port_, "/ws?token=" + t);
  auto first = client.next();
  ASSERT_TRUE(first);
  std::string expected = R"({"data":{"ok":true,"user":{"exp":)" + std::to_string(static_cast<long long>(*c.ExpiresAt)) +
                         R"(,"iat":)" + std::to_string(static_cast<long long>(*c.IssuedAt)) +
                         R"(,"jti":")" + c.ID + R"(","role":"operator","sub":"u-1","tokenType":"access","username":"alice"}},"event":"auth.ok"})";
  EXPECT_EQ(*first, expected);

  revoked_.RevokeToken(c, util::Time::fromUnixSeconds(static_cast<std::int64_t>(*c.ExpiresAt)));
  WsClient again(port_, "/ws?token=" + t);
  auto refused = again.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(event(*refused), "auth.fail");
  EXPECT_TRUE(again.waitClosed());
}

TEST_F(HubTest, PlainRequestsToTheSocketRouteAreAnsweredWithAnError) {
  auto r = cocoon::testing::httpRequest(port_, "GET", "/ws?token=" + token());
  EXPECT_EQ(r.status, 400);
  // The handshake itself checks the rest (here: no key, no version).
  auto bad = cocoon::testing::httpRequest(port_, "GET", "/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
  EXPECT_GE(bad.status, 400);
}

TEST_F(HubTest, MessagesInBothFormsJoinAndLeaveRooms) {
  auto c = accepted();
  struct Case {
    std::string message;
    std::string reply;  // "" for no answer
  } cases[] = {
      {R"({"event":"subscribe.device","deviceKey":"dev1"})", R"({"data":{"ok":true,"room":"device:dev1"},"event":"subscribed"})"},
      {R"(["subscribe.device",{"deviceKey":"dev2"}])", R"({"data":{"ok":true,"room":"device:dev2"},"event":"subscribed"})"},
      {R"({"event":"subscribe.device","deviceKey":"dev1"})", R"({"data":{"ok":true,"room":"device:dev1"},"event":"subscribed"})"},
      {R"({"event":"subscribe.device"})", R"({"data":{"ok":true,"room":"device:"},"event":"subscribed"})"},
      {R"(["unsubscribe.device",{"deviceKey":"dev2"}])", R"({"data":{"ok":true},"event":"unsubscribed"})"},
      {R"({"event":"unsubscribe.device","deviceKey":"never-joined"})", R"({"data":{"ok":true},"event":"unsubscribed"})"},
      {"not json", ""},
      {R"(["subscribe.device"])", ""},
      {R"({"event":"hello","deviceKey":"dev1"})", ""},
      {R"([42,{"deviceKey":"dev1"}])", ""},
      {R"({"event":7})", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    c->send(k.message);
    if (k.reply.empty()) {
      EXPECT_FALSE(c->next(std::chrono::milliseconds(150)));
    } else {
      auto got = c->next();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, k.reply);
    }
  }
  // Now in device:dev1 (joined twice, counted once) and device:, not in dev2.
  service::TelemetryEvent reading{"dev1", "temperature", 21.5, util::Time::fromUnixMicros(0)};
  hub_->BroadcastTelemetry("dev1", reading);
  hub_->BroadcastTelemetry("dev2", reading);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto m = c->next();
    ASSERT_TRUE(m);
    got.push_back(event(*m));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"telemetry", "telemetry.all", "telemetry.all"}));
  EXPECT_FALSE(c->next(std::chrono::milliseconds(150)));
}

TEST_F(HubTest, EachEventFamilyKeepsItsFrameOrder) {
  auto member = accepted({"dev1"});
  auto outsider = accepted();
  service::TelemetryEvent reading{"dev1", "temperature", 21.5, util::Time::fromUnixMicros(1700000000123456)};
  service::AlarmEvent alarm{"dev1.temperature.HIGH", "temperature 高于阈值", "设备 dev1", "2", "dev1", "temperature", 35, 10, 30};
  service::AlarmEvent recovery{"recovery", "temperature 恢复正常", "", "", "dev1", "temperature"};
  service::AlarmEvent keyless{"system", "无设备", "", "1", "", ""};
  struct Case {
    const char* name;
    std::function<void()> broadcast;
    std::vector<std::string> member, outsider;
  } cases[] = {
      {"telemetry", [&] { hub_->BroadcastTelemetry("dev1", reading); }, {"telemetry", "telemetry.all"}, {"telemetry.all"}},
      {"alarm", [&] { hub_->BroadcastAlarm(alarm); }, {"alarm", "alarm.device"}, {"alarm"}},
      {"recovery", [&] { hub_->BroadcastAlarm(recovery); }, {"alarm.recovery", "alarm.device.recovery"}, {"alarm.recovery"}},
      {"alarm without a device", [&] { hub_->BroadcastAlarm(keyless); }, {"alarm"}, {"alarm"}},
      {"status", [&] { hub_->BroadcastDeviceStatus("dev1", "offline"); }, {"device.status", "device.status.device"}, {"device.status"}},
      {"other device", [&] { hub_->BroadcastDeviceStatus("dev9", "offline"); }, {"device.status"}, {"device.status"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.broadcast();
    for (auto [client, expected] : {std::pair{member.get(), k.member}, std::pair{outsider.get(), k.outsider}}) {
      std::vector<std::string> got;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        auto m = client->next();
        ASSERT_TRUE(m);
        got.push_back(event(*m));
      }
      EXPECT_EQ(got, expected);
    }
  }
  EXPECT_FALSE(member->next(std::chrono::milliseconds(100)));
  EXPECT_FALSE(outsider->next(std::chrono::milliseconds(100)));

  // Payloads: records in their own key order, the hub's objects sorted.
  hub_->BroadcastTelemetry("dev1", reading);
  auto t = member->next();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, R"({"data":{"deviceKey":"dev1","metric":"temperature","value":21.5,"timestamp":")" +
                    util::formatRFC3339(reading.Timestamp) + R"("},"event":"telemetry"})");
  (void)member->next();  // its telemetry.all
  hub_->BroadcastDeviceStatus("dev1", "offline");
  (void)member->next();
  auto s = member->next();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"data":{"deviceKey":"dev1","status":"offline"},"event":"device.status.device"})");
}

TEST_F(HubTest, AStalledClientLosesFramesPastItsQueueWhileOthersGetEveryOne) {
  auto fast = accepted({"dev1"});
  WsClient::Options stalledOptions;
  stalledOptions.reading = false;
  stalledOptions.receiveBuffer = 4096;
  auto stalled = accepted({}, stalledOptions);
  ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 2; }));
  const int total = 3000;
  service::TelemetryEvent reading{"dev1", "temperature", 0, util::Time::now()};
  std::size_t fastGot = 0;
  for (int i = 0; i < total; ++i) {
    reading.Value = i;
    hub_->BroadcastTelemetry("dev1", reading);
    // The fast client keeps reading: it never has more than a few waiting.
    if (i % 25 == 24) {
      while (fastGot < 2u * static_cast<std::size_t>(i + 1)) {
        auto m = fast->next();
        ASSERT_TRUE(m) << "after " << fastGot;
        ++fastGot;
      }
    }
  }
  while (fastGot < 2u * total) {
    auto m = fast->next();
    ASSERT_TRUE(m);
    ++fastGot;
  }
  // The stalled client: auth.ok plus what the kernel buffers and its queue
  // of 256 held; the rest was dropped.
  stalled->resume();
  std::vector<double> values;
  while (auto m = stalled->next(std::chrono::milliseconds(500))) {
    auto v = json::parse(*m);
    if (v.at("event") == "telemetry.all") values.push_back(v.at("data").at("value").to_number<double>());
  }
  EXPECT_GE(values.size(), 256u);
  EXPECT_LT(values.size(), static_cast<std::size_t>(total));
  // What arrived is in order, with the oldest first and a gap where frames were dropped.
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1], values[i]);
  EXPECT_EQ(values.front(), 0);
  // Once drained it receives again.
  reading.Value = -1;
  hub_->BroadcastTelemetry("dev1", reading);
  auto after = stalled->next();
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("\"value\":-1"), std::string::npos);
}

class HubLimits : public HubTest {
 protected:
  void SetUp() override {
    ws::HubOptions o;
    o.pingInterval = std::chrono::milliseconds(300);
    o.pongTimeout = std::chrono::milliseconds(1500);
    start(o);
  }
};

TEST_F(HubLimits, SilentClientsAreClosedAndOversizedMessagesEndTheConnection) {
  auto answering = accepted();
  WsClient::Options silentOptions;
  silentOptions.reading = false;  // never reads, so never answers a ping
  auto silent = accepted({}, silentOptions);
  ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(hub_->ClientCount(), 1u);
  silent->resume();
  EXPECT_TRUE(silent->waitClosed());

  answering->send(std::string(64 * 1024, ' ') + R"({"event":"subscribe.device","deviceKey":"a"})");
  EXPECT_TRUE(answering->waitClosed());
  EXPECT_EQ(answering->closeCode(), 1009);  // message too big
  EXPECT_TRUE(eventually([&] { return hub_->ClientCount() == 0; }));

  // Exactly at the limit is still a message.
  auto big = accepted();
  std::string msg = R"({"event":"subscribe.device","deviceKey":"b"})";
  big->send(msg + std::string(64 * 1024 - msg.size(), ' '));
  auto reply = big->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(event(*reply), "subscribed");
}

TEST_F(HubLimits, AClientThatClosesIsDeregistered) {
  {
    auto c = accepted({"dev1"});
    ASSERT_TRUE(eventually([&] { return hub_->ClientCount() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return hub_->ClientCount() == 0; }));
  // Broadcasting to nobody is fine.
  hub_->BroadcastDeviceStatus("dev1", "offline");
}

}  // namespace
