// Revoked tokens, by token key, until their own expiry. In memory only.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "util/time.h"

namespace cocoon::middleware {

struct JWTClaims;

// The revocation key: the token id, else subject + "|" + issue time.
std::string tokenIdentifier(const JWTClaims& claims);

class RevocationList {
 public:
  void RevokeToken(const JWTClaims& claims, util::Time expiry);
  bool IsRevoked(const JWTClaims& claims);
  // Revokes unless already revoked, in one step: of two callers presenting
  // the same token exactly one gets true.
  bool RevokeOnce(const JWTClaims& claims, util::Time expiry);
  // Drops entries whose token has expired; returns how many.
  std::size_t Sweep();
  std::size_t size();

 private:
  std::shared_mutex mu_;
  std::map<std::string, util::Time, std::less<>> entries_;
};

}  // namespace cocoon::middleware
