/*
 * Starts programs with posix_spawnp and reports failures as text. runProcess reads the child's
 * stdout under a deadline and a size limit, then reaps the child. spawnPiped only starts the child
 * and hands both pipe read ends to the caller, who must read them, close them and reap the child.
 * Both share spawnWith for signal setup and startError for messages.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace cocoon::util {

namespace {

// ENOENT gets a fixed "not found in $PATH" text; any other posix_spawnp error number gets its
// strerror text.
std::string startError(const std::string& program, int rc) {
  return rc == ENOENT ? "exec: \"" + program + "\": executable file not found in $PATH"
                      : "exec: \"" + program + "\": " + std::strerror(rc);
}

// Starts argv with the file actions given; the child begins with default
// signal dispositions and an empty mask. Returns posix_spawnp's result.
int spawnWith(const std::vector<std::string>& argv, posix_spawn_file_actions_t* fa, pid_t& pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default dispositions for every signal keep the child from inheriting blocked
  // or ignored signals.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // args points into argv's strings and ends with the nullptr the exec interface requires.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid, argv[0].c_str(), fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

std::string exitText(int status) {
  // Exit 0 gives "", and exit 3 gives "exit status 3". A signal gives "signal: " plus strsignal's
  // text.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "exit status unknown";
}

SpawnResult spawnPiped(const std::vector<std::string>& argv) {
  SpawnResult r;
  if (argv.empty()) {
    r.failed = SpawnStep::Start;
    r.error = "no program given";
    return r;
  }
  int outPipe[2], errPipe[2];
  // Pipes are close-on-exec so other children never inherit them; dup2 in the child clears the
  // flag on descriptors 1 and 2 only.
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    r.failed = SpawnStep::StdoutPipe;
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    r.failed = SpawnStep::StderrPipe;
    r.error = std::string("pipe: ") + std::strerror(errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  int rc = spawnWith(argv, &fa, pid);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's write ends lets reads see end of file once the child closes its own.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    r.failed = SpawnStep::Start;
    r.error = startError(argv[0], rc);
    return r;
  }
  r.process = PipedProcess{pid, outPipe[0], errPipe[0]};
  return r;
}

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         std::size_t maxOutput) {
  ProcessResult r;
  if (argv.empty()) {
    r.error = "no program given";
    return r;
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = spawnWith(argv, &fa, pid);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    r.error = startError(argv[0], rc);
    return r;
  }

  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false, tooLong = false;
  char buf[8192];
  for (;;) {
    // The remaining time is recomputed on each pass. A poll time-out returns 0 and loops, and the
    // next pass finds left at or below 0. Truncation to milliseconds counts less than 1ms left as
    // a time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) continue;
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file; any other read error also ends the loop.
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
    // The check follows the append, so out may hold up to 8192 bytes more than maxOutput.
    if (r.out.size() > maxOutput) {
      tooLong = true;
      break;
    }
  }
  close(pipefd[0]);
  // The kill comes before waitpid so the wait does not block on a child that is still running.
  // waitpid then reaps it.
  if (timedOut || tooLong) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    // Whole seconds only: a 2500ms time-out reads "timed out after 2s".
    r.error = "timed out after " + std::to_string(timeout.count() / 1000) + "s";
  } else if (tooLong) {
    r.error = "output larger than " + std::to_string(maxOutput) + " bytes";
  } else {
    r.error = exitText(status);
    r.ok = r.error.empty();
  }
  return r;
}

}  // namespace cocoon::util
