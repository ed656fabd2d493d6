/*
 * Declares the function that adds the room routes to a route group.
 */
#pragma once

#include "database/database.h"
#include "http/router.h"

namespace cocoon::handler {

void RegisterRoomRoutes(http::RouteGroup& group, database::Database& db);

}  // namespace cocoon::handler
