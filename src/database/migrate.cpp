/*
 * Brings each record type's table in line with its descriptor, one table at a time through
 * Database::exec with no enclosing transaction, so a failure leaves earlier statements applied.
 * migrate runs migrateTable for twelve types in a fixed order and stops at the first error text. A
 * missing table is created whole (stored columns, primary key, unique constraints, then indexes).
 * An existing table has missing columns added and differing types and defaults altered. Then
 * pg_constraint is read to add a missing primary key or unique constraint, and every index is
 * issued again with IF NOT EXISTS.
 */
#include "database/migrate.h"

#include <map>
#include <set>

#include "model/models.h"

namespace cocoon::database {
namespace {

// One information_schema.columns row as text; maxLength and precision are "" when the catalogue
// has NULL, and hasDefault tells a NULL column_default from an empty one.
struct ColumnInfo {
  std::string dataType;
  std::string maxLength;
  std::string precision;
  std::string defaultText;
  bool hasDefault = false;
};

// What information_schema reports for a declared type.
bool sameType(const model::SqlType& want, const ColumnInfo& have) {
  using model::Sql;
  // Varchar compares the length as text, so length 64 must read "64". Bigserial matches plain
  // bigint. Decimal matches only numeric with no recorded precision, so a numeric column with a
  // declared precision counts as different and is altered.
  switch (want.kind) {
    case Sql::Uuid: return have.dataType == "uuid";
    case Sql::Text: return have.dataType == "text";
    case Sql::Varchar:
      return have.dataType == "character varying" && have.maxLength == std::to_string(want.length);
    case Sql::Bigint:
    case Sql::Bigserial: return have.dataType == "bigint";
    case Sql::Decimal: return have.dataType == "numeric" && have.precision.empty();
    case Sql::Real: return have.dataType == "real";
    case Sql::Boolean: return have.dataType == "boolean";
    case Sql::Timestamptz: return have.dataType == "timestamp with time zone";
    case Sql::Jsonb: return have.dataType == "jsonb";
    case Sql::None: break;
  }
  // Sql::None never triggers an ALTER.
  return true;
}

// 'user'::text -> 'user'; 'x'::character varying -> 'x'
std::string normalizeDefault(std::string d) {
  // Strips casts from the end repeatedly: for "'a::b'::text" the last "::" is removed, giving
  // "'a::b'". On the next pass the remaining "::" lies before the closing quote, so the text is
  // returned unchanged.
  for (;;) {
    std::size_t pos = d.rfind("::");
    if (pos == std::string::npos) return d;
    // only strip a trailing cast, not one inside a quoted literal
    std::size_t lastQuote = d.rfind('\'');
    if (lastQuote != std::string::npos && lastQuote > pos) return d;
    d.erase(pos);
  }
}

// The default is pasted as raw SQL text because DDL cannot take bound parameters.
std::string columnDdl(const model::SqlType& type, const char* column, const char* def) {
  std::string s = quoteIdent(column) + " " + type.ddl();
  if (def) s += std::string(" DEFAULT ") + def;
  return s;
}

std::string indexDdl(const char* table, const model::Index& idx) {
  std::string cols;
  for (const char* c : idx.columns) {
    if (!cols.empty()) cols += ",";
    cols += quoteIdent(c);
  }
  // IF NOT EXISTS checks only the name, so an index with this name but other columns is left as it
  // is.
  return std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + quoteIdent(idx.name) +
         " ON " + quoteIdent(table) + " (" + cols + ")";
}

template <class R>
std::vector<model::Index> allIndexes() {
  std::vector<model::Index> out;
  // A field keyed UniqueIndex becomes a one-column unique index under its key name; the table's
  // declared indexes follow.
  for (const auto& f : R::table().fields) {
    if (f.key.kind == model::KeyKind::UniqueIndex) out.push_back({f.key.name, {f.column}, true});
  }
  for (const auto& idx : R::table().indexes) out.push_back(idx);
  return out;
}

template <class R>
std::string migrateTable(Database& db) {
  const auto& t = R::table();
  // Prefixes every error with the table name so the caller can tell which step stopped.
  auto fail = [&](const Error& e) { return std::string(t.name) + ": " + e.message; };
  Rows rows;
  // current_schema() keeps a same-named table in another schema from counting as present.
  if (Error e = db.exec("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND "
                        "table_name = $1",
                        {t.name}, &rows)) {
    return fail(e);
  }
  if (rows.size() == 0) {
    std::string ddl = "CREATE TABLE " + quoteIdent(t.name) + " (";
    std::string pk;
    for (const auto& f : t.fields) {
      if (!f.stored()) continue;
      ddl += columnDdl(f.type, f.column, f.sqlDefault);
      ddl += ",";
      // Only the column of the last primary field is kept, so the key is single-column.
      if (f.primary()) pk = quoteIdent(f.column);
    }
    ddl += "PRIMARY KEY (" + pk + ")";
    for (const auto& f : t.fields) {
      if (f.key.kind == model::KeyKind::UniqueConstraint) {
        ddl += ",CONSTRAINT " + quoteIdent(f.key.name) + " UNIQUE (" + quoteIdent(f.column) + ")";
      }
    }
    ddl += ")";
    if (Error e = db.exec(ddl, {})) return fail(e);
    // Indexes come after CREATE TABLE because they need the table to exist.
    for (const auto& idx : allIndexes<R>()) {
      if (Error e = db.exec(indexDdl(t.name, idx), {})) return fail(e);
    }
    return {};
  }

  // An existing table: add and adjust, never drop.
  std::map<std::string, ColumnInfo> columns;
  if (Error e = db.exec("SELECT column_name, data_type, coalesce(character_maximum_length::text, ''), "
                        "coalesce(numeric_precision::text, ''), column_default FROM information_schema.columns "
                        "WHERE table_schema = current_schema() AND table_name = $1",
                        {t.name}, &rows)) {
    return fail(e);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Indexes follow the SELECT order: type, length, precision, default.
    ColumnInfo c{std::string(rows.get(i, 1)), std::string(rows.get(i, 2)), std::string(rows.get(i, 3)),
                 std::string(rows.get(i, 4)), !rows.isNull(i, 4)};
    columns.emplace(std::string(rows.get(i, 0)), std::move(c));
  }
  std::string table = quoteIdent(t.name);
  for (const auto& f : t.fields) {
    if (!f.stored()) continue;
    // Matches by exact name, so a renamed field shows up as a new column and the old one stays.
    auto it = columns.find(f.column);
    if (it == columns.end()) {
      // An added column with a default gets that value in the existing rows too.
      if (Error e = db.exec("ALTER TABLE " + table + " ADD COLUMN " + columnDdl(f.type, f.column, f.sqlDefault), {})) {
        return fail(e);
      }
      continue;
    }
    const ColumnInfo& have = it->second;
    if (!sameType(f.type, have)) {
      // bigserial is not a type ALTER COLUMN accepts, so bigint is used. The USING cast converts
      // existing values, and a value that will not convert fails the statement.
      std::string type = f.type.kind == model::Sql::Bigserial ? "bigint" : f.type.ddl();
      if (Error e = db.exec("ALTER TABLE " + table + " ALTER COLUMN " + quoteIdent(f.column) + " TYPE " + type +
                                " USING " + quoteIdent(f.column) + "::" + type,
                            {})) {
        return fail(e);
      }
    }
    // A default is set only when the descriptor has one; a column whose default the descriptor
    // lacks keeps it.
    if (f.sqlDefault && (!have.hasDefault || normalizeDefault(have.defaultText) != f.sqlDefault)) {
      if (Error e = db.exec("ALTER TABLE " + table + " ALTER COLUMN " + quoteIdent(f.column) + " SET DEFAULT " +
                                f.sqlDefault,
                            {})) {
        return fail(e);
      }
    }
  }

  std::set<std::string> constraints;
  std::string hasPrimary;
  // The regclass of the schema-qualified name limits the result to this table's constraints.
  if (Error e = db.exec("SELECT conname, contype::text FROM pg_constraint WHERE conrelid = "
                        "(quote_ident(current_schema()) || '.' || quote_ident($1))::regclass",
                        {t.name}, &rows)) {
    return fail(e);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    constraints.emplace(rows.get(i, 0));
    // contype 'p' marks the primary key; all names go into constraints for the unique check below.
    if (rows.get(i, 1) == "p") hasPrimary = "yes";
  }
  if (hasPrimary.empty()) {
    if (Error e = db.exec("ALTER TABLE " + table + " ADD PRIMARY KEY (" + quoteIdent(t.primaryKey().column) + ")", {})) {
      return fail(e);
    }
  }
  for (const auto& f : t.fields) {
    // An existing constraint is recognised by name only, not by its columns.
    if (f.key.kind != model::KeyKind::UniqueConstraint || constraints.count(f.key.name)) continue;
    if (Error e = db.exec("ALTER TABLE " + table + " ADD CONSTRAINT " + quoteIdent(f.key.name) + " UNIQUE (" +
                              quoteIdent(f.column) + ")",
                          {})) {
      return fail(e);
    }
  }
  for (const auto& idx : allIndexes<R>()) {
    if (Error e = db.exec(indexDdl(t.name, idx), {})) return fail(e);
  }
  return {};
}

}  // namespace

std::string migrate(Database& db) {
  using namespace model;
  for (auto step : {migrateTable<User>, migrateTable<Room>, migrateTable<Device>, migrateTable<Sensor>,
                    migrateTable<Threshold>, migrateTable<Alarm>, migrateTable<Camera>, migrateTable<VideoClip>,
                    migrateTable<AuditLog>, migrateTable<Telemetry>, migrateTable<Permission>,
                    migrateTable<RolePermission>}) {
    // A failing table ends the run; later tables in the list are not migrated.
    std::string err = step(db);
    if (!err.empty()) return err;
  }
  return {};
}

}  // namespace cocoon::database
