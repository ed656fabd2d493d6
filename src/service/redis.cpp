#include "service/redis.h"

#include <hiredis/hiredis.h>

#include <boost/url/parse.hpp>
#include <memory>

#include "util/format.h"

namespace cocoon::service {

// Returns nullopt when the text does not parse as a URI, has another scheme, or has a bad port or
// database number; an unset part keeps its default from RedisOptions.
std::optional<RedisOptions> parseRedisURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  RedisOptions o;
  if (u.scheme() == "rediss") {
    o.tls = true;
  } else if (u.scheme() != "redis") {
    return std::nullopt;
  }
  // With no host in the URL the default "localhost" stays.
  if (!u.host().empty()) o.host = u.host_address();
  if (u.has_port()) {
    std::int64_t p;
    // The port is read into 64 bits and must lie in 0..65535, so ":70000" makes the whole URL
    // invalid.
    if (!util::parseInt32(u.port(), p) || p < 0 || p > 65535) return std::nullopt;
    o.port = static_cast<int>(p);
  }
  if (u.has_userinfo()) {
    o.username = u.user();
    if (u.has_password()) o.password = u.password();
  }
  // "/3" selects database 3; an empty path or "/" keeps 0; "/x" or "/-1" makes the URL invalid.
  std::string path = u.path();
  if (!path.empty() && path != "/") {
    std::int64_t db;
    // substr(1) drops the leading slash before the number is read.
    if (!util::parseInt32(std::string_view(path).substr(1), db) || db < 0) return std::nullopt;
    o.db = static_cast<int>(db);
  }
  return o;
}

namespace {
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Runs one command; "" when it got a non-error reply.
std::string command(redisContext* c, std::initializer_list<std::string> args) {
  // argv and lens are parallel arrays, so binary or space-containing arguments need no quoting.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  // A null reply means the connection itself failed; its errstr is used when it has one.
  if (!reply) return c->errstr[0] ? c->errstr : "no reply";
  // The server's error text is returned as-is, with its length taken from the reply.
  if (reply->type == REDIS_REPLY_ERROR) return std::string(reply->str, reply->len);
  return {};
}
}  // namespace

std::string pingRedis(const RedisOptions& o) {
  // TLS is refused before any connection is attempted.
  if (o.tls) return "TLS connections to Redis are not supported";
  timeval dial{5, 0};
  std::unique_ptr<redisContext, ContextFree> c(redisConnectWithTimeout(o.host.c_str(), o.port, dial));
  if (!c) return "cannot allocate redis context";
  if (c->err) {
    std::string why = c->errstr;
    // The first letter is lowered so the library's message reads on after "connect: ".
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return "dial tcp " + o.host + ":" + std::to_string(o.port) + ": connect: " + why;
  }
  timeval rw{3, 0};
  redisSetTimeout(c.get(), rw);
  if (!o.password.empty()) {
    // The one-argument AUTH is used unless a username was given.
    std::string err = o.username.empty() ? command(c.get(), {"AUTH", o.password})
                                         : command(c.get(), {"AUTH", o.username, o.password});
    if (!err.empty()) return err;
  }
  // Database 0 is the one a new connection already uses, so SELECT is skipped for it.
  if (o.db != 0) {
    std::string err = command(c.get(), {"SELECT", std::to_string(o.db)});
    if (!err.empty()) return err;
  }
  return command(c.get(), {"PING"});
}

}  // namespace cocoon::service
