#include "database/async.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "database/rows_impl.h"

namespace cocoon::database {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string trimmed(const char* text) { return oneLine(text ? text : ""); }

struct Conn {
  PGconn* pg = nullptr;
  asio::posix::stream_descriptor socket;
  std::unordered_map<std::string, std::string> prepared;
  bool broken = false;

  explicit Conn(asio::io_context& io) : socket(io) {}
  ~Conn() {
    boost::system::error_code ec;
    socket.close(ec);
    if (pg) PQfinish(pg);
  }

  Error fail(ErrorKind kind = ErrorKind::Connection) {
    broken = broken || PQstatus(pg) == CONNECTION_BAD || kind == ErrorKind::Connection;
    return Error{kind, trimmed(PQerrorMessage(pg)), ""};
  }

  asio::awaitable<bool> wait(asio::posix::stream_descriptor::wait_type type) {
    auto [ec] = co_await socket.async_wait(type, kTuple);
    co_return !ec;
  }

  asio::awaitable<Error> flush() {
    for (;;) {
      int rc = PQflush(pg);
      if (rc == 0) co_return Error{};
      if (rc < 0 || !co_await wait(asio::posix::stream_descriptor::wait_write)) co_return fail();
    }
  }

  // Reads every result of the statement sent last; keeps the last one (the
  // caller clears it). On failure nothing is kept.
  asio::awaitable<Error> collect(PGresult*& last) {
    last = nullptr;
    auto failed = [&] {
      if (last) PQclear(last);
      last = nullptr;
      return fail();
    };
    // Read before waiting: often the answer is already there, and every wait
    // re-arms the descriptor in epoll (an extra system call each time).
    for (;;) {
      if (!PQconsumeInput(pg)) co_return failed();
      while (!PQisBusy(pg)) {
        PGresult* r = PQgetResult(pg);
        if (!r) co_return Error{};
        if (last) PQclear(last);
        last = r;
      }
      if (!co_await wait(asio::posix::stream_descriptor::wait_read)) co_return failed();
    }
  }

  static Error resultError(PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string st = state ? state : "";
    return Error{classifySqlState(st), trimmed(PQresultErrorMessage(r)), st};
  }

  // One statement with $n parameters, prepared on first use on this connection.
  asio::awaitable<Error> run(const std::string& sql, const Params& params, Rows* out, std::int64_t* affected) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const auto& p : params) {
      values.push_back(p.text ? p.text->c_str() : nullptr);
      lengths.push_back(p.text ? static_cast<int>(p.text->size()) : 0);
    }
    auto it = prepared.find(sql);
    if (it == prepared.end()) {
      std::string name = "a" + std::to_string(prepared.size());
      if (!PQsendPrepare(pg, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr)) co_return fail();
      if (Error e = co_await flush()) co_return e;
      PGresult* r = nullptr;
      if (Error e = co_await collect(r)) co_return e;
      Error bad = (!r || PQresultStatus(r) != PGRES_COMMAND_OK) ? (r ? resultError(r) : fail(ErrorKind::Other)) : Error{};
      if (r) PQclear(r);
      if (bad) co_return bad;
      it = prepared.emplace(sql, name).first;
    }
    if (!PQsendQueryPrepared(pg, it->second.c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                             nullptr, 0)) {
      co_return fail();
    }
    if (Error e = co_await flush()) co_return e;
    PGresult* r = nullptr;
    if (Error e = co_await collect(r)) co_return e;
    if (!r) co_return fail(ErrorKind::Other);
    auto status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      Error e = resultError(r);
      PQclear(r);
      co_return e;
    }
    if (affected) {
      const char* n = PQcmdTuples(r);
      *affected = n && *n ? std::stoll(n) : 0;
    }
    if (out) {
      if (!out->impl) out->impl = std::make_unique<Rows::Impl>();
      out->impl->adopt(r);
    } else {
      PQclear(r);
    }
    co_return Error{};
  }
};

}  // namespace

struct AsyncPool::Impl {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  Impl(asio::io_context& ctx, std::string info, std::size_t n, std::int64_t slow)
      : io(ctx), conninfo(std::move(info)), size(n == 0 ? 1 : n), slowMillis(slow), tokens(ctx, size) {
    // One token per connection that may be in use at once.
    for (std::size_t i = 0; i < size; ++i) tokens.try_send(boost::system::error_code{});
  }

  asio::io_context& io;
  std::string conninfo;
  std::size_t size;
  std::int64_t slowMillis;
  Channel tokens;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;

  asio::awaitable<std::unique_ptr<Conn>> connect(std::string& err) {
    auto c = std::make_unique<Conn>(io);
    c->pg = PQconnectStart(conninfo.c_str());
    if (!c->pg || PQstatus(c->pg) == CONNECTION_BAD) {
      err = c->pg ? trimmed(PQerrorMessage(c->pg)) : "out of memory";
      co_return nullptr;
    }
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        err = trimmed(PQerrorMessage(c->pg));
        co_return nullptr;
      }
      // The socket may change while libpq tries the addresses of a host.
      asio::posix::stream_descriptor waiter(io, ::dup(PQsocket(c->pg)));
      auto [ec] = co_await waiter.async_wait(st == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                                         : asio::posix::stream_descriptor::wait_write,
                                             kTuple);
      if (ec) {
        err = ec.message();
        co_return nullptr;
      }
      st = PQconnectPoll(c->pg);
    }
    PQsetnonblocking(c->pg, 1);
    c->socket.assign(::dup(PQsocket(c->pg)));
    // Times come back in UTC, as on the blocking connections.
    if (Error e = co_await c->run("SET TIME ZONE 'UTC'", {}, nullptr, nullptr)) {
      err = e.message;
      co_return nullptr;
    }
    co_return c;
  }

  void release(std::unique_ptr<Conn> c) {
    if (c && !c->broken && PQstatus(c->pg) == CONNECTION_OK) {
      std::lock_guard lock(mu);
      idle.push_back(std::move(c));
    }
    tokens.try_send(boost::system::error_code{});
  }
};

AsyncPool::AsyncPool(asio::io_context& io, std::string conninfo, std::size_t size, std::int64_t slowMillis)
    : impl_(std::make_shared<Impl>(io, std::move(conninfo), size, slowMillis)) {}
AsyncPool::~AsyncPool() = default;

asio::awaitable<Error> AsyncPool::exec(std::string sql, Params params, Rows* out, std::int64_t* affected) {
  auto impl = impl_;
  auto started = std::chrono::steady_clock::now();
  auto [ec] = co_await impl->tokens.async_receive(kTuple);
  if (ec) co_return Error{ErrorKind::Connection, "database pool closed", ""};
  std::unique_ptr<Conn> conn;
  {
    std::lock_guard lock(impl->mu);
    if (!impl->idle.empty()) {
      conn = std::move(impl->idle.back());
      impl->idle.pop_back();
    }
  }
  Error result;
  if (!conn) {
    std::string err;
    conn = co_await impl->connect(err);
    if (!conn) result = Error{ErrorKind::Connection, err, ""};
  }
  if (conn) result = co_await conn->run(sql, params, out, affected);
  impl->release(std::move(conn));
  logStatement(result, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
               sql, impl->slowMillis);
  co_return result;
}

void enableAsync(Database& db, asio::io_context& io, std::size_t size) {
  db.setAsync(std::make_shared<AsyncPool>(io, db.conninfo(), size, db.options().slowMillis));
}

}  // namespace cocoon::database
