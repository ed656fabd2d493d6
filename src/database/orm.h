// Record operations derived from the descriptors; included by database.h.
#pragma once

#include <charconv>
#include <string>
#include <type_traits>

#include "model/record.h"

namespace cocoon::database {
namespace detail {

template <class R>
const std::string& selectList() {
  // Built once per record type. decodeRow reads column c in this same stored-field order.
  static const std::string list = [] {
    std::string s;
    for (const auto& f : R::table().fields) {
      if (!f.stored()) continue;
      if (!s.empty()) s += ",";
      s += quoteIdent(f.column);
    }
    return s;
  }();
  return list;
}

bool decodeInt(std::string_view s, std::int64_t& v);
bool decodeUint(std::string_view s, std::uint64_t& v);
bool decodeDouble(std::string_view s, double& v);

template <class T>
void decodeValue(std::string_view s, bool isNull, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (isNull) out.clear(); else out.assign(s);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // Zeroed first, so NULL gives 0; a text that does not parse is not reported.
    out = 0;
    if (!isNull) decodeInt(s, out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    out = 0;
    if (!isNull) decodeUint(s, out);
  } else if constexpr (std::is_same_v<T, double>) {
    out = 0;
    if (!isNull) decodeDouble(s, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    // PostgreSQL prints booleans as "t" or "f", so only a leading 't' is true.
    out = !isNull && !s.empty() && s[0] == 't';
  } else if constexpr (std::is_same_v<T, util::Time>) {
    out = util::Time{};
    if (!isNull) parsePgTimestamp(s, out);
  } else {
    // Any other member type is handled as an optional: NULL resets it, otherwise the inner value
    // is decoded, e.g. "42" gives an optional int64 holding 42.
    if (isNull) {
      out.reset();
    } else {
      typename T::value_type v{};
      decodeValue(s, false, v);
      out = std::move(v);
    }
  }
}

template <class R>
void decodeRow(const Rows& rows, std::size_t r, R& rec) {
  std::size_t c = 0;
  for (const auto& f : R::table().fields) {
    if (!f.stored()) continue;
    // c advances only for stored fields, keeping field and result column aligned.
    std::visit([&](auto member) { decodeValue(rows.get(r, c), rows.isNull(r, c), rec.*member); }, f.member);
    ++c;
  }
  using model::afterLoad;
  afterLoad(rec);
}

template <class T>
bool isZero(const T& v) {
  // "Unset" means empty string, zero time, zero number or empty optional. Insert uses this to
  // detect a generated key and to apply defaults.
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, util::Time>) return v.isZero();
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else return !v.has_value();
}

// The record value of a literal SQL default ('text', true, 5).
template <class T>
void applyLiteral(const char* literal, T& v) {
  std::string_view s(literal);
  if constexpr (std::is_same_v<T, std::string>) {
    // Only a quoted literal is applied, with its outer quotes stripped ('user' becomes user).
    // Other member types are left unchanged.
    if (s.size() >= 2 && s.front() == '\'') v.assign(s.substr(1, s.size() - 2));
  } else if constexpr (std::is_same_v<T, bool>) {
    v = s == "true";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    decodeInt(s, v);
  } else if constexpr (std::is_same_v<T, double>) {
    decodeDouble(s, v);
  }
}

template <class T>
Param toParam(const T& v, model::Sql kind) {
  if constexpr (std::is_same_v<T, std::string>) {
    // An empty Jsonb string is bound as NULL, since empty text is not valid JSON.
    if (kind == model::Sql::Jsonb && v.empty()) return Param();
    return Param(v);
  } else {
    return Param(v);
  }
}

}  // namespace detail

template <class R>
Error Database::Insert(R& rec) {
  const auto& t = R::table();
  util::Time now = util::Time::now();
  std::string columns, values;
  Params params;
  const model::Field<R>* pk = nullptr;
  bool pkGenerated = false;
  for (const auto& f : t.fields) {
    if (!f.stored()) continue;
    bool skip = false;
    std::visit(
        [&](auto member) {
          auto& v = rec.*member;
          using T = std::decay_t<decltype(v)>;
          if (f.primary()) {
            pk = &f;
            // An unset primary key is left out of the INSERT so the database generates it;
            // RETURNING then reads it back into rec.
            if (detail::isZero(v)) {
              pkGenerated = true;
              skip = true;
              return;
            }
          }
          // Literal defaults are copied into an unset field so the record matches the stored row.
          // A default starting with 'g' is not applied, and the field's zero value is still bound.
          if (f.sqlDefault && f.sqlDefault[0] != 'g' && detail::isZero(v)) detail::applyLiteral(f.sqlDefault, v);
          if constexpr (std::is_same_v<T, util::Time>) {
            std::string_view col(f.column);
            // Both timestamps take the same now, so a new row has created_at equal to updated_at.
            if ((col == "created_at" || col == "updated_at") && v.isZero()) v = now;
          }
          params.push_back(detail::toParam(v, f.type.kind));
        },
        f.member);
    if (skip) continue;
    if (!columns.empty()) {
      columns += ",";
      values += ",";
    }
    columns += quoteIdent(f.column);
    // Each included column pushed exactly one param, so the placeholder is the current count: the
    // third column gets $3.
    values += "$" + std::to_string(params.size());
  }
  std::string sql = "INSERT INTO " + quoteIdent(t.name) + " (" + columns + ") VALUES (" + values + ")";
  if (pkGenerated) sql += " RETURNING " + quoteIdent(pk->column);
  Rows rows;
  if (Error e = exec(sql, params, pkGenerated ? &rows : nullptr)) return e;
  // When no single row comes back, the key in rec stays unset.
  if (pkGenerated && rows.size() == 1) {
    std::visit([&](auto member) { detail::decodeValue(rows.get(0, 0), rows.isNull(0, 0), rec.*member); }, pk->member);
  }
  return {};
}

template <class R>
Error Database::First(R& out, std::string_view where, const Params& params) {
  const auto& t = R::table();
  std::string sql = "SELECT " + detail::selectList<R>() + " FROM " + quoteIdent(t.name);
  // Placeholders are numbered from $1: "code = ? AND role = ?" becomes "code = $1 AND role = $2".
  if (!where.empty()) sql += " WHERE " + numberPlaceholders(where, 1);
  // Ordering by the table-qualified primary key makes the match deterministic.
  sql += " ORDER BY " + quoteIdent(t.name) + "." + quoteIdent(t.primaryKey().column) + " LIMIT 1";
  Rows rows;
  if (Error e = exec(sql, params, &rows)) return e;
  if (rows.size() == 0) return Error::noRows();
  detail::decodeRow(rows, 0, out);
  return {};
}

template <class R>
Error Database::Find(std::vector<R>& out, std::string_view where, const Params& params, std::string_view order,
                     std::int64_t limit) {
  const auto& t = R::table();
  std::string sql = "SELECT " + detail::selectList<R>() + " FROM " + quoteIdent(t.name);
  if (!where.empty()) sql += " WHERE " + numberPlaceholders(where, 1);
  // order is pasted as SQL text, not bound. A limit below zero means no LIMIT; 0 returns no rows.
  if (!order.empty()) sql += " ORDER BY " + std::string(order);
  if (limit >= 0) sql += " LIMIT " + std::to_string(limit);
  Rows rows;
  if (Error e = exec(sql, params, &rows)) return e;
  // Cleared only after the query succeeds, so on error out keeps its previous contents.
  out.clear();
  out.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) detail::decodeRow(rows, i, out[i]);
  return {};
}

template <class R>
Error Database::Count(std::int64_t& n, std::string_view where, const Params& params) {
  std::string sql = "SELECT count(*) FROM " + quoteIdent(R::table().name);
  if (!where.empty()) sql += " WHERE " + numberPlaceholders(where, 1);
  Rows rows;
  // Set before the query, so a failure leaves n at 0.
  n = 0;
  if (Error e = exec(sql, params, &rows)) return e;
  if (rows.size() == 1) detail::decodeInt(rows.get(0, 0), n);
  return {};
}

template <class R>
Error Database::Update(std::string_view where, const Params& params, std::vector<std::pair<std::string, Param>> set,
                       std::int64_t* affected) {
  const auto& t = R::table();
  // A set that already names updated_at keeps the caller's value.
  if (t.hasColumn("updated_at")) {
    bool named = false;
    for (const auto& kv : set) named = named || kv.first == "updated_at";
    if (!named) set.emplace_back("updated_at", Param(util::Time::now()));
  }
  std::string sql = "UPDATE " + quoteIdent(t.name) + " SET ";
  Params all;
  all.reserve(set.size() + params.size());
  for (auto& [column, value] : set) {
    if (!all.empty()) sql += ",";
    all.push_back(std::move(value));
    // SET values take $1..$k and the WHERE placeholders continue from k+1. With set {status,
    // updated_at} and where "id = ?", the result is status=$1, updated_at=$2 and id = $3.
    sql += quoteIdent(column) + "=$" + std::to_string(all.size());
  }
  // An empty where updates every row of the table.
  if (!where.empty()) sql += " WHERE " + numberPlaceholders(where, all.size() + 1);
  for (const auto& p : params) all.push_back(p);
  return exec(sql, all, nullptr, affected);
}

template <class R>
Error Database::Delete(std::string_view where, const Params& params, std::int64_t* affected) {
  std::string sql = "DELETE FROM " + quoteIdent(R::table().name);
  // An empty where deletes every row; unlike Update, no column is added here.
  if (!where.empty()) sql += " WHERE " + numberPlaceholders(where, 1);
  return exec(sql, params, nullptr, affected);
}

}  // namespace cocoon::database
