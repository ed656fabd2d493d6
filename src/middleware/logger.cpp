/*
 * Logs one record per request with method, path, status, latency and client address, after the
 * answer has been produced.
 */
#include "middleware/logger.h"

#include "util/format.h"
#include "util/log.h"

namespace cocoon::middleware {

http::Handler Logger() {
  return [](http::Context& c) {
    // Registered before next() so the callback sees the final status; latency runs from the
    // context's start time to the callback.
    c.onFinish([](const http::Context& done) {
      auto elapsed = std::chrono::steady_clock::now() - done.startedAt();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
      log::Info("请求", {{"method", done.req.method},
                        {"path", done.req.path},
                        {"status", done.res.status},
                        {"latency", util::formatDuration(ns)},
                        {"ip", done.req.clientIp}});
    });
    c.next();
  };
}

}  // namespace cocoon::middleware
