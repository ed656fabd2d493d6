// The HTTP/1.1 listener: keep-alive connections, bounded request sizes, the
// router's chains run on the worker pool (or inline for routes that never
// block), and streamed bodies copied asynchronously on the I/O threads.
#pragma once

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
  TrustedProxies trustedProxies;
};

class Server {
 public:
  Server(util::Runtime& runtime, const Router& router, ServerOptions options);
  ~Server();

  // Listens on every interface at ":port". Returns "" or the error text.
  std::string listen(std::int64_t port);
  std::uint16_t port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace cocoon::http
