// Brings the twelve tables to the schema the descriptors define: missing
// tables, columns, unique constraints and indexes are created, differing types
// and defaults changed. Nothing is dropped.
#pragma once

#include <string>

#include "database/database.h"

namespace cocoon::database {

// Migrates the tables in their fixed order; stops at the first failure and
// returns its text ("" when everything is up to date).
[[nodiscard]] std::string migrate(Database& db);

}  // namespace cocoon::database
