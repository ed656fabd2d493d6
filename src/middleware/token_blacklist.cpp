/*
 * Keeps revoked tokens in memory under a shared mutex until each one's own expiry. Tokens are
 * keyed by their id, or by subject and issue time when no id is present. Checks take a shared lock
 * and upgrade to remove an entry found expired. RevokeOnce checks and writes under one exclusive
 * lock; Sweep drops every expired entry.
 */
#include "middleware/token_blacklist.h"

#include "middleware/auth.h"

namespace cocoon::middleware {

std::string tokenIdentifier(const JWTClaims& c) {
  if (!c.ID.empty()) return c.ID;
  std::string key = c.Subject + "|";
  // Issue time in seconds becomes truncated microseconds before formatting; with no iat the key is
  // just the subject and "|".
  if (c.IssuedAt) key += util::formatRFC3339(util::Time::fromUnixMicros(static_cast<std::int64_t>(*c.IssuedAt * 1e6)));
  return key;
}

void RevocationList::RevokeToken(const JWTClaims& claims, util::Time expiry) {
  std::string key = tokenIdentifier(claims);
  std::unique_lock lock(mu_);
  // Overwrites any earlier expiry for the same key.
  entries_[key] = expiry;
}

bool RevocationList::IsRevoked(const JWTClaims& claims) {
  std::string key = tokenIdentifier(claims);
  util::Time expiry;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    expiry = it->second;
  }
  // Still revoked at the exact expiry instant.
  if (util::Time::now() <= expiry) return true;
  // The entry has outlived its token.
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  // Rechecked after relocking, since another caller may have renewed the entry between the two
  // locks.
  if (it != entries_.end() && it->second < util::Time::now()) entries_.erase(it);
  return false;
}

bool RevocationList::RevokeOnce(const JWTClaims& claims, util::Time expiry) {
  std::string key = tokenIdentifier(claims);
  std::unique_lock lock(mu_);
  auto it = entries_.find(key);
  // An entry whose expiry has passed counts as absent and is overwritten, so that call returns
  // true.
  if (it != entries_.end() && util::Time::now() <= it->second) return false;
  entries_[key] = expiry;
  return true;
}

std::size_t RevocationList::Sweep() {
  util::Time now = util::Time::now();
  std::unique_lock lock(mu_);
  // Strictly earlier than now, matching the removal rule in IsRevoked.
  return std::erase_if(entries_, [&](const auto& kv) { return kv.second < now; });
}

std::size_t RevocationList::size() {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace cocoon::middleware
