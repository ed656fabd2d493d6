// Running programs with an argument list (never a shell), found through the
// search path: to completion collecting the output, or started with pipes
// for a caller that reads them asynchronously.
#pragma once

#include <sys/types.h>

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

// A started child whose standard output and standard error are pipes (the
// read ends, close-on-exec, owned by the caller); standard input is /dev/null.
struct PipedProcess {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

enum class SpawnStep { None, StdoutPipe, StderrPipe, Start };

struct SpawnResult {
  PipedProcess process;
  SpawnStep failed = SpawnStep::None;  // which step failed, with error saying why
  std::string error;
  bool ok() const { return failed == SpawnStep::None; }
};

SpawnResult spawnPiped(const std::vector<std::string>& argv);

// The text of a wait status: "" for exit status 0, else "exit status 1", "signal: Killed".
std::string exitText(int status);

}  // namespace cocoon::util
