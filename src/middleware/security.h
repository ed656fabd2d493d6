#pragma once

#include "http/context.h"

namespace cocoon::middleware {

// The five browser-hardening headers, on every answer.
http::Handler SecurityHeaders();

}  // namespace cocoon::middleware
