/*
 * Renders a column's SQL type as its DDL spelling; varchar carries its length, as in varchar(64).
 * The not-stored kind yields an empty string.
 */
#include "model/record.h"

namespace cocoon::model {

std::string SqlType::ddl() const {
  switch (kind) {
    case Sql::Uuid: return "uuid";
    case Sql::Text: return "text";
    case Sql::Varchar: return "varchar(" + std::to_string(length) + ")";
    case Sql::Bigint: return "bigint";
    case Sql::Bigserial: return "bigserial";
    case Sql::Decimal: return "decimal";
    case Sql::Real: return "real";
    case Sql::Boolean: return "boolean";
    case Sql::Timestamptz: return "timestamptz";
    case Sql::Jsonb: return "jsonb";
    case Sql::None: break;
  }
  return {};
}

}  // namespace cocoon::model
