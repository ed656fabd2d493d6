// The shared handler shapes of the resource API: list, get, create, partial
// update and delete over any record, with record binding from JSON bodies and
// the partial-update binder. A resource area is a few named handlers and one
// registration on top of these.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/async.h"
#include "database/database.h"
#include "handler/binding.h"
#include "http/context.h"
#include "http/stream.h"
#include "model/json.h"
#include "model/record.h"
#include "util/time.h"

namespace cocoon::handler {

// JSON member name to column name: "roomId" -> "room_id", "ID" -> "i_d".
std::string camelToSnake(std::string_view name);

// A JSON value as the bound parameter of a statement.
database::Param jsonParam(const boost::json::value& v);

using UpdateSet = std::vector<std::pair<std::string, database::Param>>;
using ColumnSet = std::unordered_set<std::string_view>;

// The stored columns of R's table.
template <class R>
const ColumnSet& storedColumns() {
  static const ColumnSet columns = [] {
    ColumnSet out;
    for (const auto& f : R::table().fields) {
      if (f.stored()) out.insert(f.column);
    }
    return out;
  }();
  return columns;
}

// The body as column updates: member names through camelToSnake; members
// whose column is "id", "created_at" or "updated_at" are skipped whatever
// their spelling. Linear in the number of members. false with the reader's
// error text when the body is not a JSON object (or null), and with "更新失败"
// at the first member whose column is not in `columns` (when given): the
// database would refuse the whole set, so a body of a hundred thousand
// made-up members is refused without binding the rest.
[[nodiscard]] bool bindUpdates(const http::Request& req, UpdateSet& out, std::string& error,
                               const ColumnSet* columns = nullptr);

namespace detail {

template <class T>
bool decodeField(const boost::json::value& v, T& out, bool jsonb) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (jsonb) {
      out = util::toJson(v);
      return true;
    }
    if (!v.is_string()) return false;
    out = std::string(v.get_string());
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return false;
    out = v.get_bool();
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.is_int64()) {
      out = v.get_int64();
      return true;
    }
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(v.get_uint64());
      return true;
    }
    return false;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (v.is_uint64()) {
      out = v.get_uint64();
      return true;
    }
    if (v.is_int64() && v.get_int64() >= 0) {
      out = static_cast<std::uint64_t>(v.get_int64());
      return true;
    }
    return false;
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return false;
    out = v.to_number<double>();
    return true;
  } else if constexpr (std::is_same_v<T, util::Time>) {
    return v.is_string() && util::parseRFC3339(v.get_string(), out);
  } else {
    typename T::value_type inner{};
    if (!decodeField(v, inner, jsonb)) return false;
    out = std::move(inner);
    return true;
  }
}

// The type a field expects, as the binder's error text names it.
template <class T>
const char* fieldTypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, util::Time>) return "time (RFC 3339 text)";
  else return fieldTypeName<typename T::value_type>();
}

}  // namespace detail

// Binds a JSON object body into a record: each member goes to the field of
// the same JSON name (exact first, then ignoring case); unknown members are
// ignored, null leaves a field as it is, a wrong JSON type fails the whole
// binding. An empty body fails with "EOF".
template <class R>
[[nodiscard]] bool bindRecord(std::string_view body, R& rec, std::string& error) {
  boost::json::object object;
  if (!parseObject(body, object, error)) return false;
  const auto& fields = R::table().fields;
  for (const auto& kv : object) {
    const model::Field<R>* field = nullptr;
    for (const auto& f : fields) {
      if (f.json && kv.key() == f.json) {
        field = &f;
        break;
      }
    }
    if (!field) {
      for (const auto& f : fields) {
        if (f.json && sameNameIgnoringCase(kv.key(), f.json)) {
          field = &f;
          break;
        }
      }
    }
    if (!field || kv.value().is_null()) continue;
    bool ok = true;
    std::visit(
        [&](auto member) {
          using T = std::decay_t<decltype(rec.*member)>;
          if (!detail::decodeField(kv.value(), rec.*member, field->type.kind == model::Sql::Jsonb)) {
            ok = false;
            error = typeMismatch(kv.value(), field->json, detail::fieldTypeName<T>());
          }
        },
        field->member);
    if (!ok) return false;
  }
  return true;
}

// The handler shapes. Each answers the request completely.

// Answers a failed lookup by id: 404 with the resource's text when nothing
// matched or the id was malformed, 500 when the database failed.
inline void lookupFailed(http::Context& c, const database::Error& e, std::string_view notFound) {
  if (e.notFound()) {
    c.error(404, notFound);
  } else {
    c.error(500, "查询失败");
  }
}

// Loads the record of the path id; answers the failure itself when it cannot.
template <class R>
[[nodiscard]] bool loadRecord(database::Database& db, http::Context& c, std::string_view notFound, R& out) {
  if (!idCanMatch(c.param("id"))) {
    c.error(404, notFound);
    return false;
  }
  if (auto e = db.First(out, "id = ?", {c.param("id")})) {
    lookupFailed(c, e, notFound);
    return false;
  }
  return true;
}

// Writes the columns on the record of the path (nothing when the set is
// empty) and answers with the record as stored. A rejected statement is 400.
template <class R>
void setColumns(database::Database& db, http::Context& c, std::string_view notFound, UpdateSet set) {
  if (!set.empty() && db.Update<R>("id = ?", {c.param("id")}, std::move(set))) return c.error(400, "更新失败");
  R rec;
  if (!loadRecord(db, c, notFound, rec)) return;
  c.json(200, model::toJson(rec));
}

// check: the route's own checks; it answers and returns false to refuse.
template <class R>
void createRecord(database::Database& db, http::Context& c,
                  const std::function<bool(http::Context&, R&)>& check = {}) {
  R rec;
  std::string error;
  if (!bindRecord(c.req.body, rec, error)) return c.error(400, error);
  std::visit([&](auto member) { rec.*member = {}; }, R::table().primaryKey().member);  // the database makes ids
  if (check && !check(c, rec)) return;
  if (db.Insert(rec)) return c.error(400, "创建失败");
  c.json(201, model::toJson(rec));
}

template <class R>
void updateRecord(database::Database& db, http::Context& c, std::string_view notFound) {
  R rec;
  if (!loadRecord(db, c, notFound, rec)) return;  // the row first, then the body
  UpdateSet set;
  std::string error;
  if (!bindUpdates(c.req, set, error, &storedColumns<R>())) return c.error(400, error);
  setColumns<R>(db, c, notFound, std::move(set));
}

template <class R>
void deleteRecord(database::Database& db, http::Context& c, std::string_view notFound) {
  R rec;
  if (!loadRecord(db, c, notFound, rec)) return;
  if (db.Delete<R>("id = ?", {c.param("id")})) return c.error(500, "删除失败");
  std::string body = "{\"id\":";
  util::appendJsonString(body, c.param("id"));
  body.push_back('}');
  c.json(200, std::move(body));
}

// The read shapes without a worker thread: the query runs on the
// non-blocking connections while the I/O thread serves other requests.
template <class R>
boost::asio::awaitable<void> listRecordsAsync(database::Database& db, http::Context& c, std::string where = {},
                                              database::Params params = {}, std::string order = {},
                                              std::int64_t limit = -1) {
  database::Rows rows;
  if (co_await database::QueryAsync<R>(db, rows, std::move(where), std::move(params), std::move(order), limit)) {
    c.error(500, "查询失败");
    co_return;
  }
  // Row by row through one record: no list of records is built.
  std::string out;
  util::JsonWriter w(out);
  w.beginArray();
  R rec;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    database::detail::decodeRow(rows, i, rec);
    model::writeRecord(w, rec);
  }
  w.endArray();
  c.json(200, std::move(out));
}

template <class R>
boost::asio::awaitable<void> getRecordAsync(database::Database& db, http::Context& c, std::string notFound) {
  R rec;
  if (!idCanMatch(c.param("id"))) {
    c.error(404, notFound);
    co_return;
  }
  // Named locals rather than literals and braced lists in the call: GCC 12
  // miscompiles those as arguments of a coroutine inside a coroutine.
  std::string where = "id = ?";
  database::Params params{database::Param(std::string(c.param("id")))};
  if (auto e = co_await database::FirstAsync(db, rec, std::move(where), std::move(params))) {
    lookupFailed(c, e, notFound);
    co_return;
  }
  c.json(200, model::toJson(rec));
}

// A handler that calls fn(db, c).
inline http::Handler with(database::Database& db, void (*fn)(database::Database&, http::Context&)) {
  return [&db, fn](http::Context& c) { fn(db, c); };
}

// The last handler of an inline route, finishing as a coroutine.
inline http::Handler withAsync(database::Database& db,
                               boost::asio::awaitable<void> (*fn)(database::Database&, http::Context&)) {
  return http::async([&db, fn](http::Context& c) { return fn(db, c); });
}

}  // namespace cocoon::handler
