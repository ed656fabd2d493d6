// The start-up reachability check of Redis: one PING, nothing kept afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cocoon::service {

struct RedisOptions {
  std::string host = "localhost";
  int port = 6379;
  std::string username;
  std::string password;
  int db = 0;
  bool tls = false;
};

// nullopt when the text is not a redis:// or rediss:// URL.
std::optional<RedisOptions> parseRedisURL(std::string_view url);

// Connects (5 s), authenticates, selects the database and sends PING (3 s).
// Returns "" on success, else the error text.
[[nodiscard]] std::string pingRedis(const RedisOptions& options);

}  // namespace cocoon::service
