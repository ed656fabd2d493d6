#include "handler/health.h"

namespace cocoon::handler {

void RegisterHealthRoutes(http::RouteGroup& group) {
  // Touches nothing, so it runs on the I/O thread.
  group.GET("/health", {[](http::Context& c) { c.json(200, std::string(R"({"status":"ok"})")); }},
            http::Exec::Inline);
}

}  // namespace cocoon::handler
