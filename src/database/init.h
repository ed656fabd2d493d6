// Database start-up: open the pool, migrate, seed the permission catalogue.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "database/database.h"

namespace cocoon::database {

// Fails only when the database cannot be opened or reached; migration and
// seeding problems are logged and start-up carries on.
[[nodiscard]] std::unique_ptr<Database> Init(const config::Config& cfg, std::string& err);

// Adds the catalogue entries and default grants that are missing. Never
// updates or removes rows, never fails.
void seedPermissions(Database& db);

}  // namespace cocoon::database
