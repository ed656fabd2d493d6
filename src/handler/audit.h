#pragma once

#include "database/database.h"
#include "http/router.h"
#include "model/models.h"

namespace cocoon::handler {

// Writes one audit record; failures are logged, never returned. Its metadata
// is stored as storableMetadata makes it, so that content cannot stop it.
void recordAudit(database::Database& db, model::AuditLog record);

// Audit metadata (JSON text) as it is stored: every escaped NUL, which the
// jsonb column refuses, becomes U+FFFD; a text over 64 KiB is replaced by
// {"bytes":N,"truncated":true}, N its length in bytes.
std::string storableMetadata(std::string json);

void RegisterAuditRoutes(http::RouteGroup& group, database::Database& db);

}  // namespace cocoon::handler
