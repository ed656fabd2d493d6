/*
 * Declares registration of the video clip routes, given the database and configuration.
 */
#pragma once

#include "config/config.h"
#include "database/database.h"
#include "http/router.h"

namespace cocoon::handler {

void RegisterVideoClipRoutes(http::RouteGroup& group, database::Database& db, const config::Config& cfg);

}  // namespace cocoon::handler
