// Database calls that never block a thread: non-blocking libpq connections
// whose sockets are watched by the I/O context. Handlers whose only blocking
// work is one query use these and so never leave the I/O thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"

namespace cocoon::database {

class AsyncPool {
 public:
  AsyncPool(boost::asio::io_context& io, std::string conninfo, std::size_t size, std::int64_t slowMillis);
  ~AsyncPool();

  boost::asio::awaitable<Error> exec(std::string sql, Params params, Rows* out = nullptr,
                                     std::int64_t* affected = nullptr);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Gives the database a pool of non-blocking connections on this I/O context,
// which must outlive the database.
void enableAsync(Database& db, boost::asio::io_context& io, std::size_t size);

// Lowest primary key among the matches; ErrorKind::NoRows when none.
template <class R>
boost::asio::awaitable<Error> FirstAsync(Database& db, R& out, std::string where, Params params) {
  Rows rows;
  if (Error e = co_await db.async()->exec(detail::firstSql<R>(where), std::move(params), &rows)) co_return e;
  co_return detail::decodeFirst(rows, out);
}

template <class R>
boost::asio::awaitable<Error> FindAsync(Database& db, std::vector<R>& out, std::string where = {},
                                        Params params = {}, std::string order = {}, std::int64_t limit = -1) {
  Rows rows;
  if (Error e = co_await db.async()->exec(detail::findSql<R>(where, order, limit), std::move(params), &rows)) {
    co_return e;
  }
  detail::decodeAll(rows, out);
  co_return Error{};
}

// The matching rows as they came, for callers that stream them out.
template <class R>
boost::asio::awaitable<Error> QueryAsync(Database& db, Rows& rows, std::string where = {}, Params params = {},
                                         std::string order = {}, std::int64_t limit = -1) {
  co_return co_await db.async()->exec(detail::findSql<R>(where, order, limit), std::move(params), &rows);
}

}  // namespace cocoon::database
