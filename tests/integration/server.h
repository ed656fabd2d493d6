// Starts the real server binary for a test and talks to it.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "support/http_client.h"
#include "support/process.h"
#include "support/test_db.h"

namespace cocoon::testing {

inline std::string serverBinary() {
  const char* bin = std::getenv("COCOON_SERVER_BIN");
  return bin ? bin : "./cocoon-server";
}

// A running server on a free port; waits for the start-up record.
class RunningServer {
 public:
  // Gets a fresh database unless the settings name one in PG.
  explicit RunningServer(std::map<std::string, std::string> settings = {}) {
    if (!settings.count("PG")) {
      database = std::make_unique<TestDatabase>();
      settings["PG"] = database->url();
    }
    port = freePort();
    settings.emplace("PORT", std::to_string(port));
    process = std::make_unique<ChildProcess>(serverBinary(), baseEnv(settings));
    ready = process->waitForErr("apiPrefix=/api/v1") && waitUntilServing();
  }

  HttpResponse get(const std::string& target, const HeaderList& headers = {}) {
    return httpRequest(port, "GET", target, headers);
  }

  // Log records are written after the answer; give the writer a moment.
  std::string logAfter(const std::string& fragment) {
    process->waitForErr(fragment, std::chrono::seconds(5));
    return process->err();
  }

  std::unique_ptr<TestDatabase> database;
  int port = 0;
  bool ready = false;
  std::unique_ptr<ChildProcess> process;

 private:
  bool waitUntilServing() {
    for (int i = 0; i < 200; ++i) {
      HttpConnection c(port);
      if (c.connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

}  // namespace cocoon::testing
