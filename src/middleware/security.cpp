/*
 * Adds fixed browser-hardening headers to every response before passing control on, so later
 * handlers can still override them.
 */
#include "middleware/security.h"

namespace cocoon::middleware {

http::Handler SecurityHeaders() {
  return [](http::Context& c) {
    auto& h = c.res.headers;
    h.set("X-Content-Type-Options", "nosniff");
    h.set("X-Frame-Options", "DENY");
    h.set("Referrer-Policy", "no-referrer");
    h.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self' "
          "'unsafe-inline'; script-src 'self' 'unsafe-inline'; connect-src 'self' ws: wss:; font-src 'self' "
          "data:; object-src 'none'; frame-ancestors 'none'");
    // max-age is 31536000 seconds, one year, and also covers subdomains.
    h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    c.next();
  };
}

}  // namespace cocoon::middleware
