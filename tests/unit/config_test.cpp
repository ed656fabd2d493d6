#include <gtest/gtest.h>

#include <map>

#include "config/config.h"

using cocoon::config::Load;
using cocoon::config::LoadResult;

namespace {
using Env = std::map<std::string, std::string>;

std::optional<std::string> lookup(const char* key, void* ctx) {
  auto* env = static_cast<Env*>(ctx);
  auto it = env->find(key);
  if (it == env->end()) return std::nullopt;
  return it->second;
}

LoadResult loadWith(Env env) { return Load(lookup, &env); }
}  // namespace

TEST(ConfigLoad, AbsentVariablesTakeDefaults) {
  auto r = loadWith({});
  ASSERT_TRUE(r.ok()) << r.error;
  const auto& c = r.config;
  EXPECT_EQ(c.Port, 3000);
  EXPECT_EQ(c.PG, "postgresql://postgres:zob@127.0.0.1:5432/tavo");
  EXPECT_EQ(c.Redis, "redis://:zob@127.0.0.1:6379");
  EXPECT_EQ(c.MQTT, "mqtt://edge:zob@127.0.0.1:1883");
  EXPECT_EQ(c.JWTSecret, "dev-jwt-key-replace-at-setup");
  EXPECT_EQ(c.JWTExpiresIn, "2h");
  EXPECT_EQ(c.IoTDBURL, "http://127.0.0.1:18081");
  EXPECT_EQ(c.S3Endpoint, "http://127.0.0.1:7480");
  EXPECT_EQ(c.S3Bucket, "tavo-video-events");
  EXPECT_EQ(c.S3SecretKey, "Qorp-Lin-Vaultx-8417?");
  EXPECT_EQ(c.ZLMAPIBase, "http://127.0.0.1:8081");
  EXPECT_EQ(c.RecorderAPIBase, "http://127.0.0.1:9090");
  EXPECT_EQ(c.DefaultAdminUsername, "admin");
  EXPECT_EQ(c.DefaultAdminPassword, "mave@406");
  EXPECT_EQ(c.DefaultAdminEmail, "admin@localhost");
  EXPECT_EQ(c.IoTDBUser, "root");
  EXPECT_EQ(c.IoTDBPassword, "kvzt");
  EXPECT_EQ(c.TrustedProxies, "");
}

TEST(ConfigLoad, PresentButEmptyIsKeptEmpty) {
  auto r = loadWith({{"S3_BUCKET", ""}, {"JWT_SECRET", ""}, {"PORT", ""}});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config.S3Bucket, "");
  EXPECT_EQ(r.config.JWTSecret, "");
  EXPECT_EQ(r.config.Port, 0);
}

TEST(ConfigLoad, ValuesTakenVerbatim) {
  auto r = loadWith({{"JWT_EXPIRES_IN", " 3d "}, {"PG", "host=db user=x"}, {"REDIS", "$OTHER"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.config.JWTExpiresIn, " 3d ");
  EXPECT_EQ(r.config.PG, "host=db user=x");
  EXPECT_EQ(r.config.Redis, "$OTHER");
}

TEST(ConfigLoad, PortForms) {
  struct Case {
    const char* port;
    bool ok;
    std::int64_t value;
  } cases[] = {
      {"8080", true, 8080}, {"99999", true, 99999}, {"-1", true, -1},  {"+80", true, 80},
      {"0", true, 0},       {"abc", false, 0},      {"0x50", false, 0}, {" 80", false, 0},
      {"8_0", false, 0},    {"4294967296", false, 0},
  };
  for (const auto& c : cases) {
    auto r = loadWith({{"PORT", c.port}});
    EXPECT_EQ(r.ok(), c.ok) << c.port;
    if (c.ok) {
      EXPECT_EQ(r.config.Port, c.value) << c.port;
    } else {
      EXPECT_NE(r.error.find(c.port), std::string::npos) << "the error names the value: " << r.error;
    }
  }
}

TEST(ConfigLoad, ErrorsAreCollectedPerField) {
  auto r = loadWith({{"PORT", "x"}, {"IO_THREADS", "many"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.find("PORT"), std::string::npos);
  EXPECT_NE(r.error.find("IO_THREADS"), std::string::npos);
  EXPECT_NE(r.error.find(". "), std::string::npos);
}

TEST(ConfigLoad, ConnectionLimits) {
  constexpr std::int64_t kSecond = 1000000000;
  auto defaults = loadWith({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.config.HTTPHeaderTimeout, 20 * kSecond);
  EXPECT_EQ(defaults.config.HTTPIdleTimeout, 60 * kSecond);
  EXPECT_EQ(defaults.config.MaxConnections, 10000);

  struct Case {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"HTTP_HEADER_TIMEOUT", "250ms", true}, {"HTTP_HEADER_TIMEOUT", "1m30s", true},
      {"HTTP_IDLE_TIMEOUT", " 2s ", true},    {"MAX_CONNECTIONS", "64", true},
      {"HTTP_HEADER_TIMEOUT", "20", false},   {"HTTP_HEADER_TIMEOUT", "0", false},
      {"HTTP_IDLE_TIMEOUT", "-5s", false},    {"HTTP_IDLE_TIMEOUT", "", false},
      {"MAX_CONNECTIONS", "0", false},        {"MAX_CONNECTIONS", "lots", false},
  };
  for (const auto& c : cases) {
    auto r = loadWith({{c.key, c.value}});
    EXPECT_EQ(r.ok(), c.ok) << c.key << "=" << c.value << ": " << r.error;
    if (!c.ok) {
      EXPECT_NE(r.error.find(c.key), std::string::npos) << r.error;
    }
  }
  auto shortOnes = loadWith({{"HTTP_HEADER_TIMEOUT", "250ms"}, {"HTTP_IDLE_TIMEOUT", "1.5s"}});
  EXPECT_EQ(shortOnes.config.HTTPHeaderTimeout, kSecond / 4);
  EXPECT_EQ(shortOnes.config.HTTPIdleTimeout, 3 * kSecond / 2);
}
