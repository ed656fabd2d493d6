#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace cocoon::middleware {

// The development origins the browser application is served from.
std::vector<std::string> DefaultAllowedOrigins();

// Whether a browser origin may call the API: one of the exact origins, or an
// http origin on one of the farm network prefixes.
bool originAllowed(std::string_view origin, const std::vector<std::string>& exact);

// Echoes allowed origins with the CORS headers; answers every OPTIONS with 204.
http::Handler CORS(std::vector<std::string> allowedOrigins);

}  // namespace cocoon::middleware
