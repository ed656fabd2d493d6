#include "database/database.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <pqxx/pqxx>

#include "database/rows_impl.h"
#include <unordered_map>

#include "util/format.h"

namespace pqxx {
// Lets the data layer's parameters (NULL or text) go through libpqxx as they are.
template <>
struct string_traits<cocoon::database::Param> {
  static constexpr const char* name() noexcept { return "cocoon::database::Param"; }
  static constexpr bool has_null() noexcept { return true; }
  static bool is_null(const cocoon::database::Param& p) { return !p.text.has_value(); }
  static cocoon::database::Param null() { return {}; }
  static std::string to_string(const cocoon::database::Param& p) { return *p.text; }
};
}  // namespace pqxx

namespace cocoon::database {

Param::Param(std::int64_t v) : text(util::itoa(v)) {}
Param::Param(std::uint64_t v) : text(std::to_string(v)) {}

Param::Param(double v) {
  if (std::isnan(v)) {
    text = "NaN";
  } else if (std::isinf(v)) {
    text = v > 0 ? "Infinity" : "-Infinity";
  } else {
    text = util::formatG(v);
  }
}

Param::Param(const util::Time& t) : text(util::formatRFC3339(t)) {}

Rows::Impl::~Impl() {
  if (raw) PQclear(raw);
}

void Rows::Impl::index() {
  cells.clear();
  rows = result.size();
  cols = static_cast<std::size_t>(result.columns());
  cells.reserve(rows * cols);
  for (const auto& row : result) {
    for (const auto& f : row) cells.push_back({f.c_str(), f.size(), f.is_null()});
  }
}

void Rows::Impl::adopt(PGresult* res) {
  if (raw) PQclear(raw);
  raw = res;
  cells.clear();
  rows = static_cast<std::size_t>(PQntuples(res));
  cols = static_cast<std::size_t>(PQnfields(res));
  cells.reserve(rows * cols);
  for (int r = 0; r < static_cast<int>(rows); ++r) {
    for (int c = 0; c < static_cast<int>(cols); ++c) {
      cells.push_back({PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)),
                       PQgetisnull(res, r, c) != 0});
    }
  }
}

Rows::Rows() = default;
Rows::~Rows() = default;
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
std::size_t Rows::size() const { return impl ? impl->rows : 0; }
std::size_t Rows::columns() const { return impl ? impl->cols : 0; }
bool Rows::isNull(std::size_t r, std::size_t c) const { return impl->cells[r * impl->cols + c].null; }
std::string_view Rows::get(std::size_t r, std::size_t c) const {
  const auto& cell = impl->cells[r * impl->cols + c];
  return std::string_view(cell.data, cell.size);
}

namespace {

// Statements kept prepared per connection. Texts beyond this (an UPDATE with
// an unusual set of columns) run unprepared rather than grow the cache.
constexpr std::size_t kMaxPrepared = 512;

struct Conn {
  std::unique_ptr<pqxx::connection> c;
  std::unordered_map<std::string, std::string> prepared;  // SQL text -> statement name
  bool broken = false;
};

std::unique_ptr<Conn> connect(const std::string& conninfo) {
  auto conn = std::make_unique<Conn>();
  conn->c = std::make_unique<pqxx::connection>(conninfo);
  // Times come back in UTC and are turned into local time here, whatever the
  // server's own zone is.
  pqxx::nontransaction tx(*conn->c);
  tx.exec("SET TIME ZONE 'UTC'");
  return conn;
}

}  // namespace

void writeStatementLog(std::string_view what, double millis, std::string_view sql) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.3fms", millis);
  std::string line = std::string(stamp) + " [db] " + std::string(what) + " [" + ms + "] " + std::string(sql) + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void logStatement(const Error& result, double ms, std::string_view sql, std::int64_t slowMillis) {
  // Only the statement text is logged: bound values (password hashes,
  // tokens) never reach the log.
  if (result) {
    writeStatementLog("ERROR: " + result.message, ms, sql);
  } else if (ms >= static_cast<double>(slowMillis)) {
    writeStatementLog("SLOW SQL >= " + std::to_string(slowMillis) + "ms", ms, sql);
  }
}

ErrorKind classifySqlState(const std::string& state) {
  if (state == "22P02" || state == "22003") return ErrorKind::BadKey;
  if (state == "23505") return ErrorKind::Unique;
  if (state.rfind("08", 0) == 0 || state == "57P01") return ErrorKind::Connection;
  return ErrorKind::Other;
}

std::string oneLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

struct Database::Pool {
  std::string conninfo;
  std::size_t max;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  std::size_t open = 0;

  // A connection for one statement; nullptr with err set when none can be made.
  std::unique_ptr<Conn> acquire(std::string& err) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !idle.empty() || open < max; });
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return c;
    }
    ++open;
    lock.unlock();
    try {
      return connect(conninfo);
    } catch (const std::exception& e) {
      err = oneLine(e.what());
      lock.lock();
      --open;
      cv.notify_one();
      return nullptr;
    }
  }

  void release(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu);
    if (c->broken || !c->c->is_open()) {
      --open;  // dropped; the next acquire reconnects
    } else {
      idle.push_back(std::move(c));
    }
    cv.notify_one();
  }
};

Database::Database(std::unique_ptr<Pool> pool, Options options) : pool_(std::move(pool)), options_(options) {}
const std::string& Database::conninfo() const { return pool_->conninfo; }
Database::~Database() = default;

std::unique_ptr<Database> Database::open(const std::string& conninfo, Options options, std::string& err) {
  auto pool = std::make_unique<Pool>();
  pool->conninfo = conninfo;
  pool->max = options.poolSize == 0 ? 1 : options.poolSize;
  try {
    pool->idle.push_back(connect(conninfo));
    pool->open = 1;
  } catch (const std::exception& e) {
    err = oneLine(e.what());
    return nullptr;
  }
  return std::unique_ptr<Database>(new Database(std::move(pool), options));
}

namespace {

// One statement on a connection inside tx, prepared on first use. Failures
// come back as errors; a broken connection is flagged for the pool.
Error runStatement(Conn& conn, pqxx::transaction_base& tx, const std::string& sql, const Params& params, Rows* out,
                   std::int64_t* affected) {
  try {
    pqxx::result r;
    auto it = conn.prepared.find(sql);
    if (it == conn.prepared.end() && conn.prepared.size() < kMaxPrepared) {
      std::string name = "s" + std::to_string(conn.prepared.size());
      conn.c->prepare(name, sql);
      it = conn.prepared.emplace(sql, name).first;
    }
    if (it != conn.prepared.end()) {
      r = tx.exec_prepared(it->second, pqxx::prepare::make_dynamic_params(params));
    } else {
      r = tx.exec_params(sql, pqxx::prepare::make_dynamic_params(params));
    }
    if (affected) *affected = static_cast<std::int64_t>(r.affected_rows());
    if (out) {
      if (!out->impl) out->impl = std::make_unique<Rows::Impl>();
      out->impl->result = std::move(r);
      out->impl->index();
    }
    return {};
  } catch (const pqxx::broken_connection& e) {
    conn.broken = true;
    return Error{ErrorKind::Connection, oneLine(e.what()), ""};
  } catch (const pqxx::sql_error& e) {
    const std::string& state = e.sqlstate();
    return Error{classifySqlState(state), oneLine(e.what()), state};
  } catch (const std::exception& e) {
    if (!conn.c->is_open()) conn.broken = true;
    return Error{conn.broken ? ErrorKind::Connection : ErrorKind::Other, oneLine(e.what()), ""};
  }
}

double millisSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

Error Database::exec(std::string_view sqlView, const Params& params, Rows* out, std::int64_t* affected) {
  std::string sql(sqlView);
  auto started = std::chrono::steady_clock::now();
  std::string connErr;
  auto conn = pool_->acquire(connErr);
  if (!conn) {
    Error e{ErrorKind::Connection, connErr, ""};
    logStatement(e, millisSince(started), sql, options_.slowMillis);
    return e;
  }
  Error result;
  try {
    pqxx::nontransaction tx(*conn->c);
    result = runStatement(*conn, tx, sql, params, out, affected);
  } catch (const std::exception& e) {
    if (!conn->c->is_open()) conn->broken = true;
    result = Error{conn->broken ? ErrorKind::Connection : ErrorKind::Other, oneLine(e.what()), ""};
  }
  pool_->release(std::move(conn));
  logStatement(result, millisSince(started), sql, options_.slowMillis);
  return result;
}

namespace {
class WorkTransaction final : public Transaction {
 public:
  WorkTransaction(Conn& conn, pqxx::work& tx, std::int64_t slowMillis) : conn_(conn), tx_(tx), slowMillis_(slowMillis) {}
  Error exec(std::string_view sqlView, const Params& params, Rows* out, std::int64_t* affected) override {
    std::string sql(sqlView);
    auto started = std::chrono::steady_clock::now();
    Error e = runStatement(conn_, tx_, sql, params, out, affected);
    logStatement(e, millisSince(started), sql, slowMillis_);
    return e;
  }

 private:
  Conn& conn_;
  pqxx::work& tx_;
  std::int64_t slowMillis_;
};
}  // namespace

Error Database::transaction(const std::function<Error(Transaction&)>& body) {
  auto started = std::chrono::steady_clock::now();
  std::string connErr;
  auto conn = pool_->acquire(connErr);
  if (!conn) {
    Error e{ErrorKind::Connection, connErr, ""};
    logStatement(e, millisSince(started), "BEGIN", options_.slowMillis);
    return e;
  }
  Error result;
  try {
    pqxx::work tx(*conn->c);
    WorkTransaction t(*conn, tx, options_.slowMillis);
    result = body(t);
    if (!result) {
      auto commitStarted = std::chrono::steady_clock::now();
      tx.commit();
      logStatement(result, millisSince(commitStarted), "COMMIT", options_.slowMillis);
    }
    // Otherwise the transaction is rolled back as it goes out of scope.
  } catch (const pqxx::broken_connection& e) {
    conn->broken = true;
    result = Error{ErrorKind::Connection, oneLine(e.what()), ""};
  } catch (const pqxx::sql_error& e) {
    result = Error{classifySqlState(e.sqlstate()), oneLine(e.what()), e.sqlstate()};
  } catch (const std::exception& e) {
    if (!conn->c->is_open()) conn->broken = true;
    result = Error{conn->broken ? ErrorKind::Connection : ErrorKind::Other, oneLine(e.what()), ""};
  }
  pool_->release(std::move(conn));
  return result;
}

std::string numberPlaceholders(std::string_view fragment, std::size_t first) {
  std::string out;
  out.reserve(fragment.size() + 8);
  std::size_t n = first;
  bool inQuote = false;
  for (char c : fragment) {
    if (c == '\'') inQuote = !inQuote;
    if (c == '?' && !inQuote) {
      out += "$" + std::to_string(n++);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace detail {

bool decodeUint(std::string_view s, std::uint64_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool decodeDouble(std::string_view s, double& v) {
  if (s == "Infinity") {
    v = HUGE_VAL;
    return true;
  }
  if (s == "-Infinity") {
    v = -HUGE_VAL;
    return true;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace detail

bool parsePgTimestamp(std::string_view s, util::Time& out) {
  // [Y]YYYY-MM-DD HH:MM:SS[.ffffff]±HH[:MM[:SS]][ BC]
  bool bc = false;
  if (s.size() > 3 && s.substr(s.size() - 3) == " BC") {
    bc = true;
    s.remove_suffix(3);
  }
  std::size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash < 4) return false;
  std::int64_t year;
  if (!util::parseInt64(s.substr(0, dash), year)) return false;
  if (bc) year = 1 - year;
  auto num = [&](std::size_t pos, std::size_t len, int& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int mon, day, hh, mm, ss;
  std::size_t p = dash + 1;
  if (!num(p, 2, mon) || s[p + 2] != '-' || !num(p + 3, 2, day) || p + 5 >= s.size() || s[p + 5] != ' ' ||
      !num(p + 6, 2, hh) || !num(p + 9, 2, mm) || !num(p + 12, 2, ss)) {
    return false;
  }
  p += 14;
  std::int64_t micros = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    std::int64_t scale = 100000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      micros += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
  }
  int offset = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!num(p + 1, 2, oh)) return false;
    p += 3;
    if (p < s.size() && s[p] == ':') {
      if (!num(p + 1, 2, om)) return false;
      p += 3;
      if (p < s.size() && s[p] == ':') {
        if (!num(p + 1, 2, os)) return false;
        p += 3;
      }
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (p != s.size()) return false;
  std::int64_t days = util::daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  std::int64_t secs = days * 86400 + hh * 3600 + mm * 60 + ss - offset;
  out = util::Time::fromUnixMicros(secs * 1000000 + micros);
  return true;
}

}  // namespace cocoon::database
