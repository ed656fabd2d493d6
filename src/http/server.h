// The HTTP/1.1 listener: keep-alive connections, bounded request sizes and
// times, a bounded number of connections, the router's chains run on the
// worker pool (or inline for routes that never block), and streamed bodies
// copied asynchronously on the I/O threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/client_ip.h"
#include "http/router.h"

namespace cocoon::util {
class Runtime;
}

namespace cocoon::http {

struct ServerOptions {
  std::size_t maxBodyBytes = 8u << 20;
  std::size_t maxHeaderBytes = 64u << 10;
  // A request header must arrive whole within headerTimeout (from the
  // connection's start, or from the first byte of a later request); a body,
  // and a plain answer being sent, may not stall longer than that between two
  // bytes; a keep-alive connection waiting for its next request is closed
  // after idleTimeout. Streamed answers are exempt: they run as long as their
  // producer does.
  std::chrono::nanoseconds headerTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  // Open client connections; past it a new connection is closed at once.
  std::size_t maxConnections = 10000;
  TrustedProxies trustedProxies;
};

class Server {
 public:
  Server(util::Runtime& runtime, const Router& router, ServerOptions options);
  ~Server();

  // Listens on every interface at ":port". Returns "" or the error text.
  [[nodiscard]] std::string listen(std::int64_t port);
  std::uint16_t port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace cocoon::http
