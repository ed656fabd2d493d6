/*
 * Builds the CORS middleware. The request's Origin is checked against an exact list plus fixed
 * http address prefixes, and an allowed origin is echoed back with the permitted methods, headers
 * and credentials. Every OPTIONS request is answered 204 and stops the chain, whatever its origin;
 * other requests continue.
 */
#include "middleware/cors.h"

namespace cocoon::middleware {

std::vector<std::string> DefaultAllowedOrigins() {
  return {"http://localhost:5174", "http://localhost:3000", "http://127.0.0.1:5174", "http://127.0.0.1:3000"};
}

bool originAllowed(std::string_view origin, const std::vector<std::string>& exact) {
  for (const auto& o : exact) {
    if (origin == o) return true;
  }
  for (std::string_view prefix : {"http://100.", "http://192.168.", "http://113.", "http://115."}) {
    if (origin.starts_with(prefix)) return true;
  }
  return false;
}

http::Handler CORS(std::vector<std::string> allowedOrigins) {
  return [allowed = std::move(allowedOrigins)](http::Context& c) {
    std::string_view origin = c.req.headers.get("Origin");
    if (!origin.empty() && originAllowed(origin, allowed)) {
      auto& h = c.res.headers;
      // The origin is echoed rather than "*" because browsers refuse a wildcard together with
      // Allow-Credentials true.
      h.set("Access-Control-Allow-Origin", std::string(origin));
      h.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      h.set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-API-Key");
      h.set("Access-Control-Allow-Credentials", "true");
      // Tells caches the answer depends on Origin, since the allow header differs per caller.
      h.set("Vary", "Origin");
    }
    // Preflights end here with no body, so no later middleware, including Auth, sees them.
    if (c.req.method == "OPTIONS") {
      c.status(204);
      c.abort();
      return;
    }
    c.next();
  };
}

}  // namespace cocoon::middleware
