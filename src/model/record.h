// The record descriptor: each table record is a plain struct plus one list of
// its fields (member, column, SQL type, default, key, JSON key). The schema,
// the SQL of the data layer, row decoding and the JSON form all derive from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/time.h"

namespace cocoon::model {

enum class Sql { None, Uuid, Text, Varchar, Bigint, Bigserial, Decimal, Real, Boolean, Timestamptz, Jsonb };

struct SqlType {
  Sql kind = Sql::None;
  int length = 0;  // varchar(n)
  std::string ddl() const;
};

inline constexpr SqlType kNotStored{Sql::None};
inline constexpr SqlType kUuid{Sql::Uuid};
inline constexpr SqlType kText{Sql::Text};
inline constexpr SqlType kBigint{Sql::Bigint};
inline constexpr SqlType kBigserial{Sql::Bigserial};
inline constexpr SqlType kDecimal{Sql::Decimal};
inline constexpr SqlType kReal{Sql::Real};
inline constexpr SqlType kBoolean{Sql::Boolean};
inline constexpr SqlType kTimestamptz{Sql::Timestamptz};
inline constexpr SqlType kJsonb{Sql::Jsonb};
constexpr SqlType varchar(int n) { return SqlType{Sql::Varchar, n}; }

enum class KeyKind { None, Primary, UniqueConstraint, UniqueIndex };

struct Key {
  KeyKind kind = KeyKind::None;
  const char* name = nullptr;  // constraint or index name
};
inline constexpr Key kPrimary{KeyKind::Primary};
constexpr Key uniqueConstraint(const char* name) { return Key{KeyKind::UniqueConstraint, name}; }
constexpr Key uniqueIndex(const char* name) { return Key{KeyKind::UniqueIndex, name}; }

// How a field's JSON key behaves.
enum class JsonRule { Always, OmitWhenAbsent };
inline constexpr JsonRule kOmit = JsonRule::OmitWhenAbsent;

template <class R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, std::int64_t R::*,
                            std::optional<std::int64_t> R::*, std::uint64_t R::*, double R::*,
                            std::optional<double> R::*, bool R::*, util::Time R::*,
                            std::optional<util::Time> R::*>;

template <class R>
struct Field {
  Member<R> member;
  const char* column;      // nullptr: exists only in the record and its JSON
  SqlType type;
  const char* sqlDefault;  // literal SQL default, or a generator such as gen_random_uuid()
  Key key;
  const char* json;        // nullptr: never serialised
  JsonRule rule = JsonRule::Always;

  bool stored() const { return column != nullptr; }
  // A constant default ('user', true, 5) rather than a generator such as gen_random_uuid().
  bool hasLiteralDefault() const { return sqlDefault != nullptr && std::string_view(sqlDefault).find('(') == std::string_view::npos; }
  bool primary() const { return key.kind == KeyKind::Primary; }
};

struct Index {
  const char* name;
  std::vector<const char*> columns;
  bool unique = false;
};

template <class R>
struct Table {
  const char* name;
  std::vector<Field<R>> fields;
  std::vector<Index> indexes;

  const Field<R>& primaryKey() const {
    for (const auto& f : fields) {
      if (f.primary()) return f;
    }
    return fields.front();
  }
  const Field<R>* byColumn(std::string_view column) const {
    for (const auto& f : fields) {
      if (f.column && column == f.column) return &f;
    }
    return nullptr;
  }
  bool hasColumn(std::string_view column) const { return byColumn(column) != nullptr; }
};

// Per-record hook after every load from the database; a no-op unless a record
// overloads it (cameras copy is_online into online).
template <class R>
void afterLoad(R&) {}

}  // namespace cocoon::model
