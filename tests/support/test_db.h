// A fresh PostgreSQL database per test suite on the throw-away cluster that
// scripts/test starts (COCOON_TEST_PG); dropped again at the end.
#pragma once

#include <memory>
#include <string>

#include "database/database.h"

namespace cocoon::testing {

class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  // A data-layer handle on this database.
  database::Database& db();
  // Runs SQL on this database; throws on failure.
  void exec(const std::string& sql);
  // First column of the first row, as text ("" when no row).
  std::string scalar(const std::string& sql);

 private:
  std::string admin_;
  std::string name_;
  std::string url_;
  std::unique_ptr<database::Database> db_;
};

// The server URL of the test cluster without a database name.
std::string testClusterUrl();

}  // namespace cocoon::testing
