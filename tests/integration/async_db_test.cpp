// The non-blocking connections: many queries sharing a small pool, errors,
// and recovery after the server drops the connections.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "database/async.h"
#include "database/migrate.h"
#include "model/models.h"
#include "support/test_db.h"

using namespace cocoon;
namespace asio = boost::asio;

namespace {
struct AsyncFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(database::migrate(t.db()), "");
    t.exec("INSERT INTO rooms (name, created_at) SELECT 'room ' || g, now() FROM generate_series(1, 20) g");
    database::enableAsync(t.db(), io, 2);
  }
  // Runs coroutines on one thread until all are done.
  template <class F>
  void run(F make, int copies) {
    for (int i = 0; i < copies; ++i) asio::co_spawn(io, make(i), asio::detached);
    io.run();
    io.restart();
  }
  asio::io_context io;  // outlives the database and its non-blocking connections
  cocoon::testing::TestDatabase t;
};
}  // namespace

TEST_F(AsyncFixture, ManyQueriesShareTwoConnections) {
  int done = 0, wrongSize = 0;
  run(
      [&](int) -> asio::awaitable<void> {
        std::vector<model::Room> rooms;
        std::string order = "name";
        auto e = co_await database::FindAsync(t.db(), rooms, std::string(), database::Params{}, order);
        if (!e) ++done;
        if (rooms.size() != 20) ++wrongSize;
      },
      40);
  EXPECT_EQ(done, 40);
  EXPECT_EQ(wrongSize, 0);
  EXPECT_LE(std::stoi(t.scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()")), 4)
      << "the pool never opens more than its size (plus the blocking one of the test)";
}

TEST_F(AsyncFixture, ErrorsAreClassifiedAndConnectionsRecover) {
  database::ErrorKind badKey{}, noRows{}, other{};
  run(
      [&](int) -> asio::awaitable<void> {
        // Named values: GCC 12 trips over literals as coroutine arguments.
        model::Room r;
        std::string byId = "id = ?", byName = "name = ?", byMissing = "missing = ?";
        std::string nope = "nope", x = "x";
        database::Params p1{database::Param(nope)}, p2{database::Param(x)}, p3{database::Param(x)};
        badKey = (co_await database::FirstAsync(t.db(), r, byId, p1)).kind;
        noRows = (co_await database::FirstAsync(t.db(), r, byName, p2)).kind;
        other = (co_await database::FirstAsync(t.db(), r, byMissing, p3)).kind;
      },
      1);
  EXPECT_EQ(badKey, database::ErrorKind::BadKey);
  EXPECT_EQ(noRows, database::ErrorKind::NoRows);
  EXPECT_EQ(other, database::ErrorKind::Other);

  // The server drops every other connection: the next call may fail, then
  // the pool reconnects.
  t.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
         "pid <> pg_backend_pid()");
  int ok = 0;
  run(
      [&](int) -> asio::awaitable<void> {
        for (int attempt = 0; attempt < 3; ++attempt) {
          std::vector<model::Room> rooms;
          if (!co_await database::FindAsync(t.db(), rooms)) {
            ++ok;
            co_return;
          }
        }
      },
      4);
  EXPECT_EQ(ok, 4);
}
