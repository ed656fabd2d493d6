/*
 * Declares the function that adds the read-only telemetry routes, which use both PostgreSQL and
 * IoTDB.
 */
#pragma once

#include "database/database.h"
#include "http/router.h"
#include "service/iotdb.h"

namespace cocoon::handler {

void RegisterTelemetryRoutes(http::RouteGroup& group, database::Database& db, service::IoTDBService& iotdb);

}  // namespace cocoon::handler
