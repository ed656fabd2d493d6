// The inside of a result set: a libpqxx result (blocking calls) or a libpq
// result (asynchronous calls), read out into cells once.
#pragma once

#include <libpq-fe.h>

#include <pqxx/result>
#include <vector>

#include "database/database.h"

namespace cocoon::database {

struct Rows::Impl {
  struct Cell {
    const char* data;
    std::size_t size;
    bool null;
  };
  pqxx::result result;
  PGresult* raw = nullptr;
  std::vector<Cell> cells;
  std::size_t rows = 0;
  std::size_t cols = 0;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();
  // Reads the cells of `result`.
  void index();
  // Takes ownership of a libpq result and reads its cells.
  void adopt(PGresult* res);
};

// The statement log on standard output: failed and slow statements.
void writeStatementLog(std::string_view what, double millis, std::string_view sql);
void logStatement(const Error& result, double ms, std::string_view sql, std::int64_t slowMillis);
ErrorKind classifySqlState(const std::string& state);
// A server message on one line: trailing newlines cut, inner ones blanks.
std::string oneLine(std::string s);

}  // namespace cocoon::database
