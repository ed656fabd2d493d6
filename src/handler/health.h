/*
 * Declares the registration of the health route on a route group.
 */
#pragma once

#include "http/router.h"

namespace cocoon::handler {

void RegisterHealthRoutes(http::RouteGroup& group);

}  // namespace cocoon::handler
