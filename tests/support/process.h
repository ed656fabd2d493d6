// Runs a program as a child process with a chosen environment and collects
// what it writes, so that tests can drive the real server binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cocoon::testing {

class ChildProcess {
 public:
  // env is the whole environment of the child (nothing is inherited); a
  // path without "/" is looked up on this process's PATH.
  ChildProcess(const std::string& path, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& args = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Standard error and standard output, as written so far.
  std::string err() const;
  std::string out() const;
  // Waits until standard error contains text; false on timeout or exit.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The same for standard output.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the exit; returns the exit status, or -1 on timeout, 128+n for signal n.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  void pump(int fd, std::string* sink);
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  mutable std::mutex mu_;
  std::string err_, out_;
  std::thread errThread_, outThread_;
};

// The environment the server gets in tests: PATH, sanitizer options and the
// given settings, nothing else.
std::map<std::string, std::string> baseEnv(std::map<std::string, std::string> extra = {});

int freePort();

// Counts the lines of text that contain every one of the fragments.
int countLines(const std::string& text, const std::vector<std::string>& fragments);

}  // namespace cocoon::testing
