// Tokens, public paths, durations, the login limiter and bcrypt.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "handler/auth.h"
#include "middleware/auth.h"
#include "middleware/ratelimit.h"
#include "middleware/token_blacklist.h"
#include "util/crypto.h"

using namespace cocoon;
using middleware::JWTClaims;

namespace {
// Current Unix time in seconds as a double, the type the claim timestamps take here.
double now() { return static_cast<double>(util::Time::now().unixSeconds()); }

// Valid claims issued now that expire in one hour; type lets tests build refresh claims.
JWTClaims claims(std::string type = "access") {
  JWTClaims c;
  c.Username = "alice";
  c.Role = "viewer";
  c.TokenType = std::move(type);
  c.Subject = "0b6a3c1e-0000-0000-0000-000000000001";
  c.IssuedAt = now();
  c.ExpiresAt = now() + 3600;
  c.ID = "abc";
  return c;
}
}  // namespace

// The header decodes to a fixed JSON text, and the payload is the text between the first and last
// '.'. Its keys come in a fixed order, starting with username and ending with jti, and no '='
// padding appears anywhere in the token.
TEST(Token, RoundTripAndClaimOrder) {
  std::string token = middleware::encodeToken(claims(), "s3cret");
  auto parts = token.substr(0, token.find('.'));
  EXPECT_EQ(*util::base64UrlDecode(parts), R"({"alg":"HS256","typ":"JWT"})");
  std::string payload = *util::base64UrlDecode(token.substr(parts.size() + 1, token.rfind('.') - parts.size() - 1));
  EXPECT_EQ(payload.rfind(R"({"username":"alice","role":"viewer","tokenType":"access","sub":")", 0), 0u) << payload;
  EXPECT_NE(payload.find(R"(,"jti":"abc"})"), std::string::npos) << payload;
  EXPECT_EQ(token.find('='), std::string::npos);
  auto back = middleware::ExtractClaims(token, "s3cret");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Username, "alice");
  EXPECT_EQ(back->Subject, claims().Subject);
}

// Each case must fail with the right secret: wrong secret, expired, not yet valid, "none" or
// another algorithm (even when an existing signature is reused), two or four parts, a character
// outside base64url, padding, and a payload swapped under the original signature.
TEST(Token, InvalidTokensAreRejected) {
  std::string good = middleware::encodeToken(claims(), "s3cret");
  auto expired = claims();
  expired.ExpiresAt = now() - 1;
  auto future = claims();
  future.NotBefore = now() + 60;
  std::string header = good.substr(0, good.find('.'));
  std::string payload = good.substr(header.size() + 1, good.rfind('.') - header.size() - 1);
  std::string noneHeader = util::base64UrlEncode(R"({"alg":"none","typ":"JWT"})");
  std::string hs512 = util::base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})");
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"other secret", middleware::encodeToken(claims(), "other")},
      {"expired", middleware::encodeToken(expired, "s3cret")},
      {"not yet valid", middleware::encodeToken(future, "s3cret")},
      {"alg none", noneHeader + "." + payload + "."},
      {"alg none signed", noneHeader + "." + payload + "." + good.substr(good.rfind('.') + 1)},
      {"other alg", hs512 + "." + payload + "." + good.substr(good.rfind('.') + 1)},
      {"two parts", header + "." + payload},
      {"four parts", good + ".x"},
      {"bad base64", good + "!"},
      {"padded", good + "="},
      {"empty", ""},
      {"tampered payload", header + "." + util::base64UrlEncode(R"({"username":"root","role":"admin"})") +
                               good.substr(good.rfind('.'))},
  };
  for (const auto& c : cases) EXPECT_FALSE(middleware::ExtractClaims(c.token, "s3cret")) << c.name;
  auto noExp = claims();
  noExp.ExpiresAt.reset();
  EXPECT_TRUE(middleware::ExtractClaims(middleware::encodeToken(noExp, "s3cret"), "s3cret"))
      << "a token without exp passes validation";
}

// The scheme is matched in any letter case and exactly one space after it is removed; the rest,
// even a leading space or nothing, is kept. A missing space or another scheme gives no token.
TEST(Token, BearerSplitting) {
  EXPECT_EQ(middleware::bearerToken("Bearer abc"), "abc");
  EXPECT_EQ(middleware::bearerToken("bearer abc"), "abc");
  EXPECT_EQ(middleware::bearerToken("BEARER  abc"), " abc");
  EXPECT_EQ(middleware::bearerToken("Bearer "), "");
  EXPECT_FALSE(middleware::bearerToken("Bearer"));
  EXPECT_FALSE(middleware::bearerToken("Token abc"));
}

// Paths match exactly and case-sensitively, so a trailing slash or a capital letter makes a public
// path private; the stream patterns accept a numeric id segment but not a different last segment.
TEST(PublicPaths, ExactAndPatternsOnTheRawPath) {
  struct Case {
    const char* path;
    bool open;
  } cases[] = {
      {"/api/v1/health", true},
      {"/api/v1/auth/login", true},
      {"/api/v1/auth/register", true},
      {"/api/v1/auth/refresh", true},
      {"/api/v1/video/clips/internal", true},
      {"/api/v1/video/recordings/internal/end", true},
      {"/api/v1/video/clips/17/stream", true},
      {"/api/v1/video/cameras/3/live/stream", true},
      {"/api/v1/video/cameras/3/live/proxy", false},
      {"/api/v1/health/", false},
      {"/api/v1/Health", false},
      {"/api/v1/auth/logout", false},
      {"/api/v1/auth/me", false},
      {"/api/v1/video/clips/17/stream/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(middleware::isPublicPath(c.path), c.open) << c.path;
}

// Results are in nanoseconds (s = 10^9) and bad input gives the 2-hour fallback. Units are
// lower-case only, several may be combined ("1h30m" = 3600 + 1800 = 5400 s), surrounding spaces
// are trimmed and a sign is allowed; "0" alone is 0, but other bare numbers and exponents fall
// back.
TEST(ParseDuration, AccessTokenLifetimes) {
  constexpr std::int64_t s = 1000000000LL, fallback = 7200 * s;
  struct Case {
    const char* in;
    std::int64_t out;
  } cases[] = {
      {"30m", 1800 * s},  {"7d", 604800 * s}, {"1.5d", fallback}, {"2H", fallback},   {"0", 0},
      {"2h", 7200 * s},   {" 3d ", 259200 * s}, {"1h30m", 5400 * s}, {"1.5h", 5400 * s}, {"-1d", -86400 * s},
      {"", fallback},     {"   ", fallback},  {"abc", fallback},  {"5", fallback},    {"300ms", 300000000},
      {"2\xC2\xB5s", 2000}, {"+1m", 60 * s},  {"1e3s", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(handler::parseLifetime(c.in, fallback), c.out) << "'" << c.in << "'";
}

// Each id is 32 lower-case hex digits, and two calls give different ids.
TEST(RandomJti, ThirtyTwoHexDigitsEachTimeNew) {
  auto a = handler::randomJTI(), b = handler::randomJTI();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// Cost 4 keeps the test quick. The hash is 60 characters in the "$2a$04$" form, an empty or
// malformed stored hash never verifies, 72 bytes are accepted while 73 are refused, and an
// embedded NUL byte is refused.
TEST(Bcrypt, TwoAFormAndTheSeventyTwoByteLimit) {
  auto hash = util::bcryptHash("mave@406", 4);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$04$");
  EXPECT_TRUE(util::bcryptVerify("mave@406", *hash));
  EXPECT_FALSE(util::bcryptVerify("mave@407", *hash));
  EXPECT_FALSE(util::bcryptVerify("mave@406", ""));
  EXPECT_FALSE(util::bcryptVerify("mave@406", "not-a-hash"));
  EXPECT_TRUE(util::bcryptHash(std::string(72, 'x'), 4));
  EXPECT_FALSE(util::bcryptHash(std::string(73, 'x'), 4));
  EXPECT_FALSE(util::bcryptHash(std::string("ab\0cdefg", 8), 4)) << "a NUL byte would cut the password short";
}

// Eight threads race to revoke the same refresh claims; exactly one RevokeOnce call may return
// true, and the token is revoked afterwards.
TEST(Revocation, RevokeOnceAdmitsExactlyOneOfManyCallers) {
  middleware::RevocationList list;
  auto c = claims("refresh");
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (list.RevokeOnce(c, util::Time::fromUnixSeconds(static_cast<std::int64_t>(*c.ExpiresAt)))) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(list.IsRevoked(c));
}

// One entry expired 5 s ago, so Sweep removes exactly that one and it no longer counts as revoked.
// Claims without an ID get an identifier that starts with the subject followed by '|'.
TEST(Revocation, ExpiredEntriesNoLongerCountAndAreSwept) {
  middleware::RevocationList list;
  auto old = claims();
  old.ID = "old";
  list.RevokeToken(old, util::Time::fromUnixSeconds(now() - 5));
  auto live = claims();
  live.ID = "live";
  list.RevokeToken(live, util::Time::fromUnixSeconds(now() + 60));
  EXPECT_EQ(list.Sweep(), 1u);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(list.IsRevoked(live));
  EXPECT_FALSE(list.IsRevoked(old));
  auto anonymous = claims();
  anonymous.ID.clear();
  EXPECT_EQ(middleware::tokenIdentifier(anonymous).rfind(anonymous.Subject + "|", 0), 0u);
}

namespace {
// The limiter reads its clock through a lambda that returns t, so tests move time by changing t; t
// is declared before limiter so it is set up first.
struct LimiterFixture : ::testing::Test {
  std::chrono::system_clock::time_point t = std::chrono::system_clock::now();
  middleware::LoginLimiter limiter{[this] { return t; }};

  http::Request request(std::string ip) {
    http::Request r;
    r.clientIp = std::move(ip);
    return r;
  }
  // Returns the 429 body when locked, "" otherwise.
  std::string check(const std::string& ip, const std::string& login) {
    auto req = request(ip);
    http::Context c(req, nullptr, {});
    return limiter.CheckLoginLock(c, login) ? c.res.body : "";
  }
  void fail(const std::string& ip, const std::string& login) {
    auto req = request(ip);
    http::Context c(req, nullptr, {});
    limiter.RecordLoginFail(c, login);
  }
  void succeed(const std::string& ip, const std::string& login) {
    auto req = request(ip);
    http::Context c(req, nullptr, {});
    limiter.RecordLoginSuccess(c, login);
  }
};
}  // namespace

// Four failures leave the pair open; the fifth, written " Admin ", counts for the same key and
// locks it. At 1 s in, 14:59 is left, which reports 15; at 14:30 in, 30 s is left, which reports
// 1; at 15:01 the lock is gone.
TEST_F(LimiterFixture, FifthFailureLocksForFifteenMinutes) {
  for (int i = 0; i < 4; ++i) fail("10.0.0.1", "admin");
  EXPECT_EQ(check("10.0.0.1", "admin"), "");
  fail("10.0.0.1", " Admin ");  // same key: trimmed and lower-cased
  t += std::chrono::seconds(1);
  EXPECT_EQ(check("10.0.0.1", "admin"), R"({"error":"登录尝试过多，已锁定，请稍后再试","retry":15})");
  EXPECT_EQ(check("10.0.0.2", "admin"), "") << "another address is not locked";
  t += std::chrono::minutes(14) + std::chrono::seconds(29);
  EXPECT_EQ(check("10.0.0.1", "ADMIN"), R"({"error":"登录尝试过多，已锁定，请稍后再试","retry":1})");
  t += std::chrono::seconds(31);
  EXPECT_EQ(check("10.0.0.1", "admin"), "");
  fail("10.0.0.1", "admin");  // counting restarts at 1 after the quiet window
  for (int i = 0; i < 3; ++i) fail("10.0.0.1", "admin");
  EXPECT_EQ(check("10.0.0.1", "admin"), "");
}

// Two minutes left: 2 whole minutes, plus one, reports 3.
TEST_F(LimiterFixture, RetryMinutesAreTruncatedPlusOne) {
  for (int i = 0; i < 5; ++i) fail("ip", "u");
  t += std::chrono::minutes(13);  // exactly two minutes left
  EXPECT_NE(check("ip", "u").find("\"retry\":3"), std::string::npos);
}

// Failures 11 minutes apart never build up to a lock, and a success clears the count, so 4
// failures, a success and 1 more failure leave the pair open.
TEST_F(LimiterFixture, SpacedFailuresNeverLockAndSuccessForgets) {
  for (int i = 0; i < 10; ++i) {
    fail("ip", "u");
    t += std::chrono::minutes(11);
  }
  EXPECT_EQ(check("ip", "u"), "");
  for (int i = 0; i < 4; ++i) fail("ip", "v");
  succeed("ip", "v");
  fail("ip", "v");
  EXPECT_EQ(check("ip", "v"), "");
}

// At 11 minutes, "recent" is dropped while the lock and "fresh" stay (2); at 16 minutes the
// 15-minute lock has run out (1); at 22 minutes "fresh" is 11 minutes old and goes too (0).
TEST_F(LimiterFixture, CleanupDropsOnlyStaleEntries) {
  for (int i = 0; i < 5; ++i) fail("ip", "locked");
  fail("ip", "recent");
  t += std::chrono::minutes(11);
  fail("ip", "fresh");
  limiter.Cleanup();
  EXPECT_EQ(limiter.size(), 2u) << "the locked pair and the fresh failure stay";
  t += std::chrono::minutes(5);
  limiter.Cleanup();
  EXPECT_EQ(limiter.size(), 1u);
  t += std::chrono::minutes(6);
  limiter.Cleanup();
  EXPECT_EQ(limiter.size(), 0u);
}
