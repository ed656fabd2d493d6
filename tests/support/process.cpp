#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace cocoon::testing {

ChildProcess::ChildProcess(const std::string& path, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& args) {
  int errPipe[2], outPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(errPipe[1]);
  close(outPipe[1]);
  if (rc != 0) {
    close(errPipe[0]);
    close(outPipe[0]);
    throw std::runtime_error("cannot start " + path);
  }
  errThread_ = std::thread([this, fd = errPipe[0]] { pump(fd, &err_); });
  outThread_ = std::thread([this, fd = outPipe[0]] { pump(fd, &out_); });
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (errThread_.joinable()) errThread_.join();
  if (outThread_.joinable()) outThread_.join();
}

void ChildProcess::pump(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool ChildProcess::running() {
  if (exited_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

namespace {
template <class Read>
bool waitForText(ChildProcess& p, Read read, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read().find(text) != std::string::npos) return true;
    if (!p.running()) {
      // Let the pipe drain before the last look.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return read().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
}  // namespace

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForText(*this, [this] { return err(); }, text, timeout);
}

bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForText(*this, [this] { return out(); }, text, timeout);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (errThread_.joinable()) errThread_.join();
  if (outThread_.joinable()) outThread_.join();
  return status_;
}

void ChildProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::map<std::string, std::string> baseEnv(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env;
  for (const char* key : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ", "LANG"}) {
    if (const char* v = std::getenv(key)) env[key] = v;
  }
  // Keep start-up quick and quiet: no Redis, and a body bound tests can hit.
  env["REDIS"] = "";
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

int countLines(const std::string& text, const std::vector<std::string>& fragments) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    bool all = true;
    for (const auto& f : fragments) {
      if (line.find(f) == std::string::npos) {
        all = false;
        break;
      }
    }
    if (all) ++n;
  }
  return n;
}

}  // namespace cocoon::testing
