#include "support/test_db.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace cocoon::testing {

std::string testClusterUrl() {
  const char* url = std::getenv("COCOON_TEST_PG");
  if (!url || !*url) throw std::runtime_error("COCOON_TEST_PG is not set: run the tests through scripts/test");
  return url;
}

namespace {
std::unique_ptr<database::Database> openOrThrow(const std::string& url, std::size_t pool = 2) {
  std::string err;
  database::Options options;
  options.poolSize = pool;
  auto db = database::Database::open(url, options, err);
  if (!db) throw std::runtime_error("cannot open " + url + ": " + err);
  return db;
}
}  // namespace

TestDatabase::TestDatabase() {
  static std::atomic<int> counter{0};
  std::string base = testClusterUrl();
  admin_ = base + "/postgres";
  name_ = "cocoon_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  url_ = base + "/" + name_;
  auto admin = openOrThrow(admin_, 1);
  (void)admin->exec("DROP DATABASE IF EXISTS " + database::quoteIdent(name_), {});
  if (auto e = admin->exec("CREATE DATABASE " + database::quoteIdent(name_), {})) {
    throw std::runtime_error("CREATE DATABASE failed: " + e.message);
  }
}

TestDatabase::~TestDatabase() {
  db_.reset();
  try {
    auto admin = openOrThrow(admin_, 1);
    (void)admin->exec("DROP DATABASE IF EXISTS " + database::quoteIdent(name_) + " WITH (FORCE)", {});
  } catch (...) {
  }
}

database::Database& TestDatabase::db() {
  if (!db_) db_ = openOrThrow(url_, 4);
  return *db_;
}

void TestDatabase::exec(const std::string& sql) {
  if (auto e = db().exec(sql, {})) throw std::runtime_error(sql + ": " + e.message);
}

std::string TestDatabase::scalar(const std::string& sql) {
  database::Rows rows;
  if (auto e = db().exec(sql, {}, &rows)) throw std::runtime_error(sql + ": " + e.message);
  if (rows.size() == 0 || rows.isNull(0, 0)) return {};
  return std::string(rows.get(0, 0));
}

}  // namespace cocoon::testing
