/*
 * Declares registration of the camera recording routes, which share the database, media service
 * and configuration.
 */
#pragma once

#include "config/config.h"
#include "database/database.h"
#include "http/router.h"
#include "service/media.h"

namespace cocoon::handler {

void RegisterVideoRecordRoutes(http::RouteGroup& group, database::Database& db, service::MediaService& media,
                               const config::Config& cfg);

}  // namespace cocoon::handler
