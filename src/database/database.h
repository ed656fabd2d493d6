// The data layer: a pool of PostgreSQL connections and the five operations on
// any record (insert, first, find, update columns, delete). Conditions are SQL
// fragments with "?" placeholders; identifiers are quoted, values always bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/time.h"

namespace cocoon::database {

// One bound value in PostgreSQL text form; nullopt is NULL.
struct Param {
  std::optional<std::string> text;

  Param() = default;
  Param(std::nullopt_t) {}
  Param(std::string s) : text(std::move(s)) {}
  Param(std::string_view s) : text(std::string(s)) {}
  Param(const char* s) : text(std::string(s)) {}
  Param(std::int64_t v);
  Param(int v) : Param(static_cast<std::int64_t>(v)) {}
  Param(std::uint64_t v);
  Param(double v);
  Param(bool v) : text(v ? "true" : "false") {}
  Param(const util::Time& t);
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }
};
using Params = std::vector<Param>;

enum class ErrorKind {
  None,
  NoRows,      // a first-match lookup found nothing
  BadKey,      // a key text that does not parse as the column's type (22P02, 22003)
  Unique,      // a unique constraint was broken (23505)
  Connection,  // the server could not be reached or the connection broke
  Other,
};

// Every operation that can fail returns one; ignoring it is a compile warning.
struct [[nodiscard]] Error {
  ErrorKind kind = ErrorKind::None;
  std::string message;
  std::string sqlstate;

  explicit operator bool() const { return kind != ErrorKind::None; }
  // "No such row" as a lookup by id sees it: nothing matched, or the id was malformed.
  bool notFound() const { return kind == ErrorKind::NoRows || kind == ErrorKind::BadKey; }
  static Error noRows() { return Error{ErrorKind::NoRows, "record not found", ""}; }
};

// A result set in text form.
class Rows {
 public:
  Rows();
  ~Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;

  std::size_t size() const;
  std::size_t columns() const;
  bool isNull(std::size_t row, std::size_t col) const;
  std::string_view get(std::size_t row, std::size_t col) const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

struct Options {
  std::size_t poolSize = 16;
  // Statements at least this slow are written to the statement log.
  std::int64_t slowMillis = 200;
};

class AsyncPool;  // database/async.h

// Statements of one transaction, all on the same connection.
class Transaction {
 public:
  virtual ~Transaction() = default;
  [[nodiscard]] virtual Error exec(std::string_view sql, const Params& params, Rows* out = nullptr,
                                   std::int64_t* affected = nullptr) = 0;
};

class Database {
 public:
  // Opens the pool and makes one connection, so that a server that cannot
  // be reached or refuses the credentials fails here.
  static std::unique_ptr<Database> open(const std::string& conninfo, Options options, std::string& err);
  ~Database();

  // Runs one statement with $n placeholders.
  Error exec(std::string_view sql, const Params& params, Rows* out = nullptr, std::int64_t* affected = nullptr);
  // Runs body inside BEGIN ... COMMIT on one connection: committed when body
  // returns no error, rolled back otherwise (and the error returned). One
  // commit for many statements is one WAL flush instead of many.
  [[nodiscard]] Error transaction(const std::function<Error(Transaction&)>& body);

  template <class R>
  Error Insert(R& rec);
  // Lowest primary key among the matches; ErrorKind::NoRows when none.
  template <class R>
  Error First(R& out, std::string_view where, const Params& params = {});
  template <class R>
  Error Find(std::vector<R>& out, std::string_view where = {}, const Params& params = {},
             std::string_view order = {}, std::int64_t limit = -1);
  template <class R>
  Error Count(std::int64_t& n, std::string_view where, const Params& params = {});
  // Sets the named columns (plus updated_at where the table has it and the
  // set does not name it) on the matching rows.
  template <class R>
  Error Update(std::string_view where, const Params& params, std::vector<std::pair<std::string, Param>> set,
               std::int64_t* affected = nullptr);
  template <class R>
  Error Delete(std::string_view where, const Params& params, std::int64_t* affected = nullptr);

  // The non-blocking connections used from the I/O threads (database/async.h);
  // null until enabled.
  AsyncPool* async() const { return async_.get(); }
  void setAsync(std::shared_ptr<AsyncPool> pool) { async_ = std::move(pool); }
  const std::string& conninfo() const;
  const Options& options() const { return options_; }

 private:
  struct Pool;
  explicit Database(std::unique_ptr<Pool> pool, Options options);
  std::unique_ptr<Pool> pool_;
  Options options_;
  std::shared_ptr<AsyncPool> async_;
};

// "?" placeholders to $first, $first+1, ...
std::string numberPlaceholders(std::string_view fragment, std::size_t first);
// "name" with embedded quotes doubled.
std::string quoteIdent(std::string_view name);
// A timestamptz as PostgreSQL prints it ("2026-12-15 08:25:51.5+00").
[[nodiscard]] bool parsePgTimestamp(std::string_view s, util::Time& out);

}  // namespace cocoon::database

#include "database/orm.h"
