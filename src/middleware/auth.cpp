/*
 * Validates HS256 JSON Web Tokens and guards requests with them. encodeToken writes the claims as
 * a compact JSON payload and signs it. ExtractClaims reverses this and checks, in order: shape,
 * header algorithm, signature over the token's own first two segments, claim types, then exp and
 * nbf. Auth checks the path, reads the Bearer header, and verifies or reuses a cached
 * verification. It then consults the revocation list, rejects refresh tokens, and stores the
 * identity before calling the rest of the chain. Verified tokens are cached per Auth handler,
 * keyed by their exact text.
 */
#include "middleware/auth.h"

#include <boost/json.hpp>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "middleware/token_blacklist.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/time.h"

namespace cocoon::middleware {

namespace {

const std::string& headerSegment() {
  // Built once on first use; every token this code signs carries this same header segment.
  static const std::string h = util::base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  return h;
}

// Whole values written as integers, e.g. 1700000000.0 becomes 1700000000 rather than a float form;
// fractional or very large values such as 1.5 stay plain numbers.
void writeNumericDate(util::JsonWriter& w, const char* key, double v) {
  w.key(key);
  if (v == std::floor(v) && std::fabs(v) < 9e15) {
    w.integer(static_cast<std::int64_t>(v));
  } else {
    w.number(v);
  }
}

// Absent or null keys succeed and leave out unchanged; a present value of the wrong type fails the
// whole claims read.
bool readNumericDate(const boost::json::object& o, const char* key, std::optional<double>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_number()) return false;
  out = it->value().to_number<double>();
  return true;
}

bool readText(const boost::json::object& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

// Microseconds from util::Time converted to fractional seconds, matching the unit of exp, nbf and
// iat.
double nowSeconds() { return static_cast<double>(util::Time::now().micros) / 1e6; }

// Why a token is not valid at this moment (exp and nbf, no leeway), or null.
const char* timeProblem(const JWTClaims& c) {
  double now = nowSeconds();
  // A token is expired at the exact second of exp as well: with exp = 100 and now = 100, !(100 <
  // 100) holds.
  if (c.ExpiresAt && !(now < *c.ExpiresAt)) return "token is expired";
  if (c.NotBefore && now < *c.NotBefore) return "token is not valid yet";
  return nullptr;
}

}  // namespace

std::string encodeToken(const JWTClaims& c, std::string_view secret) {
  std::string payload;
  util::JsonWriter w(payload);
  w.beginObject();
  w.key("username").string(c.Username);
  w.key("role").string(c.Role);
  // Empty strings and an empty audience are left out, so decoding them back yields the same empty
  // values.
  if (!c.TokenType.empty()) w.key("tokenType").string(c.TokenType);
  if (!c.Issuer.empty()) w.key("iss").string(c.Issuer);
  if (!c.Subject.empty()) w.key("sub").string(c.Subject);
  if (!c.Audience.empty()) {
    w.key("aud");
    // A single audience is written as a bare string and several as an array; ExtractClaims accepts
    // both forms.
    if (c.Audience.size() == 1) {
      w.string(c.Audience[0]);
    } else {
      w.beginArray();
      for (const auto& a : c.Audience) w.string(a);
      w.endArray();
    }
  }
  if (c.ExpiresAt) writeNumericDate(w, "exp", *c.ExpiresAt);
  if (c.NotBefore) writeNumericDate(w, "nbf", *c.NotBefore);
  if (c.IssuedAt) writeNumericDate(w, "iat", *c.IssuedAt);
  if (!c.ID.empty()) w.key("jti").string(c.ID);
  w.endObject();
  // The signature covers the base64url header and payload joined by a dot, and is appended as a
  // third base64url segment.
  std::string signingInput = headerSegment() + "." + util::base64UrlEncode(payload);
  std::string sig = util::hmacSha256(secret, signingInput);
  return signingInput + "." + util::base64UrlEncode(sig);
}

std::optional<JWTClaims> ExtractClaims(std::string_view token, std::string_view secret, std::string* error) {
  // Every failure goes through here so the reason reaches the caller only when an error pointer
  // was passed.
  auto fail = [&](const char* why) -> std::optional<JWTClaims> {
    if (error) *error = why;
    return std::nullopt;
  };
  auto parts = util::split(token, '.');
  if (parts.size() != 3) return fail("token is malformed");
  auto header = util::base64UrlDecode(parts[0]);
  auto payload = util::base64UrlDecode(parts[1]);
  auto sig = util::base64UrlDecode(parts[2]);
  if (!header || !payload || !sig) return fail("token is malformed");

  boost::system::error_code ec;
  auto hv = boost::json::parse(*header, ec);
  if (ec || !hv.is_object()) return fail("token header is malformed");
  auto alg = hv.as_object().find("alg");
  // Anything other than the exact string "HS256", including a missing or non-string alg, is
  // rejected before any signature work.
  if (alg == hv.as_object().end() || !alg->value().is_string() || alg->value().get_string() != "HS256") {
    return fail("signing method is not HS256");
  }
  // Signs the token's original text up to the second dot, not a re-encoding, so the exact
  // transmitted bytes are what is checked; the length is segment 0, the dot, and segment 1.
  std::string signingInput(token.substr(0, parts[0].size() + 1 + parts[1].size()));
  // The signature is checked before the payload is parsed, so claims from an unsigned or altered
  // token are never read.
  if (!util::constantTimeEquals(util::hmacSha256(secret, signingInput), *sig)) return fail("signature is invalid");

  auto pv = boost::json::parse(*payload, ec);
  if (ec || !pv.is_object()) return fail("token claims are malformed");
  const auto& o = pv.as_object();
  JWTClaims c;
  // Short-circuits at the first mistyped claim; fields already read keep their values but the
  // result is discarded below.
  bool ok = readText(o, "username", c.Username) && readText(o, "role", c.Role) &&
            readText(o, "tokenType", c.TokenType) && readText(o, "iss", c.Issuer) && readText(o, "sub", c.Subject) &&
            readText(o, "jti", c.ID) && readNumericDate(o, "exp", c.ExpiresAt) &&
            readNumericDate(o, "nbf", c.NotBefore) && readNumericDate(o, "iat", c.IssuedAt);
  // Only examined when the other claims were valid; null or absent aud leaves Audience empty.
  if (auto aud = o.find("aud"); ok && aud != o.end() && !aud->value().is_null()) {
    if (aud->value().is_string()) {
      c.Audience.emplace_back(aud->value().get_string());
    } else if (aud->value().is_array()) {
      for (const auto& a : aud->value().get_array()) {
        // One non-string element makes the whole claim set malformed, even when earlier elements
        // were already added.
        if (!a.is_string()) {
          ok = false;
          break;
        }
        c.Audience.emplace_back(a.get_string());
      }
    } else {
      ok = false;
    }
  }
  if (!ok) return fail("token claims are malformed");
  // Time is checked last, so an expired token with a bad signature reports the signature, not the
  // expiry.
  if (const char* problem = timeProblem(c)) return fail(problem);
  return c;
}

std::optional<std::string> bearerToken(std::string_view header) {
  // Splits at the first space only; the rest is kept verbatim, so "bearer abc" yields "abc" and
  // "Bearer" alone yields nullopt.
  size_t space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!util::iequals(header.substr(0, space), "Bearer")) return std::nullopt;
  return std::string(header.substr(space + 1));
}

bool isPublicPath(std::string_view path) {
  // Exact matches only; a trailing slash or query suffix on these paths does not match.
  static const std::string_view kPublic[] = {
      "/api/v1/health",        "/api/v1/auth/login",          "/api/v1/auth/register",
      "/api/v1/auth/refresh",  "/api/v1/video/clips/internal", "/api/v1/video/recordings/internal/end",
  };
  for (auto p : kPublic) {
    if (path == p) return true;
  }
  // Pattern families, e.g. "/api/v1/video/clips/42/stream" and
  // "/api/v1/video/cameras/7/live/stream" pass with any middle segment.
  if (path.starts_with("/api/v1/video/clips/") && path.ends_with("/stream")) return true;
  if (path.starts_with("/api/v1/video/cameras/") && path.ends_with("/live/stream")) return true;
  return false;
}

namespace {

// Tokens whose signature has been checked, by their exact text. A browser
// sends the same token with every request; checking it once saves the HMAC
// and the JSON decoding on all the others. Expiry and not-before are still
// checked on every use, revocation is checked by the guard as before.
class VerifiedTokens {
 public:
  // Maximum entries before the whole map is emptied.
  static constexpr std::size_t kCapacity = 4096;

  std::optional<JWTClaims> find(const std::string& token) {
    std::shared_lock lock(mu_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    // Returns a copy so callers keep using the claims after the shared lock is released.
    return it->second;
  }

  void add(const std::string& token, const JWTClaims& claims) {
    std::unique_lock lock(mu_);
    // When full, every entry is dropped at once rather than evicting single tokens; later requests
    // refill it.
    if (entries_.size() >= kCapacity) entries_.clear();  // bounded; refills from live traffic
    entries_.emplace(token, claims);
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, JWTClaims> entries_;
};


}  // namespace

http::Handler Auth(const config::Config& cfg, RevocationList& revoked) {
  // Owned by the returned handler through the shared pointer; cfg and revoked are captured by
  // reference and must outlive the handler.
  auto verified = std::make_shared<VerifiedTokens>();
  return [&cfg, &revoked, verified](http::Context& c) {
    if (isPublicPath(c.req.path)) {
      c.next();
      return;
    }
    std::string_view header = c.req.headers.get("Authorization");
    if (header.empty()) return c.abortWithError(401, "未提供认证信息");
    auto token = bearerToken(header);
    if (!token) return c.abortWithError(401, "认证格式错误");
    auto claims = verified->find(*token);
    if (claims) {
      // Cached claims skip the signature but not the clock, so a cached token still fails once exp
      // passes.
      if (timeProblem(*claims)) return c.abortWithError(401, "认证失败");
    } else {
      claims = ExtractClaims(*token, cfg.JWTSecret);
      if (!claims) return c.abortWithError(401, "认证失败");
      // Only tokens that passed ExtractClaims are cached, including refresh tokens, which are then
      // rejected below on each use.
      verified->add(*token, *claims);
    }
    // Revocation is checked on every request, cached or not, so revoking takes effect immediately.
    if (revoked.IsRevoked(*claims)) return c.abortWithError(401, "令牌已注销，请重新登录");
    if (claims->TokenType == "refresh") return c.abortWithError(401, "认证失败");
    // Only sub, username and role reach later handlers; RequirePermission reads role from here.
    c.user = http::Identity{{"sub", claims->Subject}, {"username", claims->Username}, {"role", claims->Role}};
    c.next();
  };
}

}  // namespace cocoon::middleware
