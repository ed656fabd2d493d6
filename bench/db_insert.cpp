// Inserts telemetry rows through the data layer from one thread for a fixed
// time and prints the rate. Used by bench/db.sh beside pgbench.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/database.h"
#include "database/migrate.h"
#include "model/models.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PG-URL SECONDS\n", argv[0]);
    return 2;
  }
  std::string err;
  cocoon::database::Options options;
  options.poolSize = 1;
  auto db = cocoon::database::Database::open(argv[1], options, err);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", err.c_str());
    return 1;
  }
  if (std::string e = cocoon::database::migrate(*db); !e.empty()) {
    std::fprintf(stderr, "migrate: %s\n", e.c_str());
    return 1;
  }
  double seconds = std::atof(argv[2]);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  long n = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    cocoon::model::Telemetry t;
    t.DeviceKey = "bench-device";
    t.Metric = "temperature";
    t.Value = 26.5 + static_cast<double>(n % 10);
    t.Timestamp = cocoon::util::Time::now();
    if (auto e = db->Insert(t)) {
      std::fprintf(stderr, "insert: %s\n", e.message.c_str());
      return 1;
    }
    ++n;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(n) / elapsed);
  return 0;
}
