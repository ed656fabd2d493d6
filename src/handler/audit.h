#pragma once

#include "database/database.h"
#include "http/router.h"
#include "model/models.h"

namespace cocoon::handler {

// Writes one audit record; failures are logged, never returned.
void recordAudit(database::Database& db, model::AuditLog record);

void RegisterAuditRoutes(http::RouteGroup& group, database::Database& db);

}  // namespace cocoon::handler
