/*
 * Limits login attempts per pair of client address and normalised login name. Each pair's
 * failures, last failure time and lock end live in one mutex-guarded map. Failures within the
 * window accumulate until the limit locks the pair; a success erases it, and Cleanup drops stale
 * entries. The injected clock drives every time comparison.
 */
#include "middleware/ratelimit.h"

#include "util/strings.h"
#include "util/unicode.h"

namespace cocoon::middleware {

std::string LoginLimiter::limiterKey(std::string_view ip, std::string_view login) {
  std::string key(ip);
  key.push_back('|');
  key += util::toLowerUtf8(util::trimSpace(login));
  return key;
}

bool LoginLimiter::CheckLoginLock(http::Context& c, std::string_view login) {
  std::string key = limiterKey(c.req.clientIp, login);
  auto now = clock_();
  std::chrono::system_clock::duration remaining{};
  {
    std::lock_guard lock(mu_);
    auto it = seen_.find(key);
    // A default lockUntil is the clock's epoch, so pairs that only failed, without reaching the
    // limit, are not locked.
    if (it == seen_.end() || !(now < it->second.lockUntil)) return false;
    remaining = it->second.lockUntil - now;
  }
  // Rounded up to whole minutes: 14 min 30 s remaining truncates to 14 and reports 15; under a
  // minute reports 1.
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(remaining).count() + 1;
  c.json(429, "{\"error\":\"登录尝试过多，已锁定，请稍后再试\",\"retry\":" + std::to_string(minutes) + "}");
  c.abort();
  return true;
}

void LoginLimiter::RecordLoginFail(http::Context& c, std::string_view login) {
  std::string key = limiterKey(c.req.clientIp, login);
  auto now = clock_();
  std::lock_guard lock(mu_);
  Attempt& a = seen_[key];
  // A new entry's lastFail is the epoch, so its count resets here and starts at 1.
  if (now - a.lastFail > kWindow) a.failures = 0;
  ++a.failures;
  a.lastFail = now;
  // Every further failure at or past the limit pushes the lock end forward again.
  if (a.failures >= kLockAfter) a.lockUntil = now + kLockFor;
}

void LoginLimiter::RecordLoginSuccess(http::Context& c, std::string_view login) {
  std::string key = limiterKey(c.req.clientIp, login);
  std::lock_guard lock(mu_);
  seen_.erase(key);
}

void LoginLimiter::Cleanup() {
  auto now = clock_();
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [&](const auto& kv) {
    // Kept while still locked or while the last failure is inside the window, so a pending count
    // is not lost early.
    return !(now < kv.second.lockUntil) && now - kv.second.lastFail > kWindow;
  });
}

std::size_t LoginLimiter::size() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace cocoon::middleware
