// Running a program to completion with an argument list (never a shell),
// found through the search path, collecting its standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace cocoon::util {

struct ProcessResult {
  bool ok = false;     // started and exited with status 0
  std::string out;     // standard output
  std::string error;   // why not ok: "exit status 1", "signal: killed", a start failure, a time-out
};

// Blocks until the program ends, the time-out passes (the program is then
// killed) or its output passes maxOutput bytes. Standard error is discarded.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         std::size_t maxOutput = 16u << 20);

}  // namespace cocoon::util
