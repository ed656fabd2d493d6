// The login attempt limiter: five failures within ten minutes lock a pair of
// client address and login name for fifteen minutes. In memory only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "http/context.h"

namespace cocoon::middleware {

class LoginLimiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr auto kWindow = std::chrono::minutes(10);
  static constexpr int kLockAfter = 5;
  static constexpr auto kLockFor = std::chrono::minutes(15);
  static constexpr auto kCleanupEvery = std::chrono::minutes(5);

  explicit LoginLimiter(Clock clock = [] { return std::chrono::system_clock::now(); }) : clock_(std::move(clock)) {}

  // True when the pair is locked; the 429 answer has then been written and
  // the chain stopped.
  bool CheckLoginLock(http::Context& c, std::string_view login);
  void RecordLoginFail(http::Context& c, std::string_view login);
  void RecordLoginSuccess(http::Context& c, std::string_view login);

  // Drops entries whose lock has passed and whose last failure is old.
  void Cleanup();
  std::size_t size();

  static std::string limiterKey(std::string_view ip, std::string_view login);

 private:
  struct Attempt {
    int failures = 0;
    std::chrono::system_clock::time_point lockUntil{};
    std::chrono::system_clock::time_point lastFail{};
  };
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Attempt, std::less<>> seen_;
};

}  // namespace cocoon::middleware
