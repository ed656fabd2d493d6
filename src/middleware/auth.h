// Bearer tokens (HS256 JSON Web Tokens) and the authentication guard.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "http/context.h"

namespace cocoon::middleware {

class RevocationList;

struct JWTClaims {
  std::string Username;
  std::string Role;
  std::string TokenType;  // "access" or "refresh"
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<double> ExpiresAt;  // seconds since 1970
  std::optional<double> NotBefore;
  std::optional<double> IssuedAt;
  std::string ID;
};

// The signed compact form of the claims.
std::string encodeToken(const JWTClaims& claims, std::string_view secret);

// Decodes and validates a token: three base64url parts, "alg" exactly HS256,
// the signature (compared in constant time), exp and nbf without leeway.
// Returns the claims of a valid token; otherwise nullopt and the reason.
[[nodiscard]] std::optional<JWTClaims> ExtractClaims(std::string_view token, std::string_view secret, std::string* error = nullptr);

// Splits "Bearer <token>" as the guard does; nullopt when the header is not
// a Bearer credential.
std::optional<std::string> bearerToken(std::string_view header);

// Whether a request path passes without a token.
bool isPublicPath(std::string_view path);

// The guard of the /api/v1 group: public paths pass, everything else needs a
// valid, unrevoked access token, whose identity it stores on the request.
http::Handler Auth(const config::Config& cfg, RevocationList& revoked);

}  // namespace cocoon::middleware
