#include "service/transcode.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "database/async.h"
#include "model/models.h"
#include "util/log.h"
#include "util/process.h"

namespace cocoon::service {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Large pipe and reads: fewer wake-ups and system calls per byte copied.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr int kPipeSize = 1 << 20;
constexpr std::size_t kMaxLogLine = 64 * 1024;
const char* const kClientGone = "write: the client closed the connection";

// ffmpeg names its input in its log; a presigned address there would let
// any reader of the log fetch the object for an hour.
void redactSignature(std::string& line) {
  static constexpr std::string_view kKey = "X-Amz-Signature=";
  for (auto at = line.find(kKey); at != std::string::npos; at = line.find(kKey, at + kKey.size())) {
    auto from = at + kKey.size();
    auto to = line.find_first_not_of("0123456789abcdef", from);
    line.replace(from, (to == std::string::npos ? line.size() : to) - from, "REDACTED");
  }
}

// Logs ffmpeg's standard error line by line until it closes.
asio::awaitable<void> logStderr(asio::posix::stream_descriptor err, std::string clipId, bool live) {
  std::string buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(err, asio::dynamic_buffer(buf, kMaxLogLine), '\n', kTuple);
    bool closed = ec && ec != asio::error::not_found;
    if (ec) n = buf.size();  // an over-long line goes out in pieces; the last one may lack its newline
    if (n > 0) {
      std::string line(buf.data(), n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      redactSignature(line);
      if (live) {
        log::Info("ffmpeg-live", {{"msg", line}});
      } else {
        log::Info("ffmpeg", {{"clipId", clipId}, {"msg", line}});
      }
      buf.erase(0, n);
    }
    if (closed) break;
  }
}

// One running ffmpeg: its process, its standard output and its slot.
class Transcode final : public http::StreamTask {
 public:
  Transcode(Slots& slots, asio::any_io_executor ex) : slots_(slots), ex_(ex), out_(ex) {}

  ~Transcode() override {
    // Normally finish() has run; this covers a coroutine torn down midway.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (holdsSlot_) slots_.release();
  }

  void adopt(const util::PipedProcess& p) {
    holdsSlot_ = true;
    pid_ = p.pid;
    ::fcntl(p.out, F_SETPIPE_SZ, kPipeSize);  // best effort: the system's limit may be lower
    out_.assign(p.out);
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
    if (fd >= 0) {
      exitFd_.emplace(ex_);
      exitFd_->assign(fd);
    }
  }
  void holdSlot() { holdsSlot_ = true; }

  // Reads what ffmpeg has written so far into the one buffer of this run;
  // empty at the end of its output. Valid until the next read.
  asio::awaitable<std::string_view> readSome(std::string& error) {
    if (buf_.empty()) buf_.resize(kCopyBuffer);
    auto [ec, n] = co_await out_.async_read_some(asio::buffer(buf_), kTuple);
    if (ec && ec != asio::error::eof) error = "read |1: " + ec.message();
    co_return std::string_view(buf_.data(), ec ? 0 : n);
  }

  // Waits for ffmpeg to exit; "" for status 0, else the reason.
  asio::awaitable<std::string> waitExit() {
    asio::steady_timer poll(ex_);
    int status = 0;
    while (!reaped_) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped_ = true;
        status_ = r == pid_ ? status : 0;
        break;
      }
      if (exitFd_) {
        co_await exitFd_->async_wait(asio::posix::descriptor_base::wait_read, kTuple);
      } else {
        poll.expires_after(std::chrono::milliseconds(20));
        co_await poll.async_wait(kTuple);
      }
    }
    co_return util::exitText(status_);
  }

  // Ends the run on every path: ffmpeg killed if still there, the slot freed.
  asio::awaitable<void> finish() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      co_await waitExit();
    }
    boost::system::error_code ec;
    out_.close(ec);
    if (holdsSlot_) {
      holdsSlot_ = false;
      slots_.release();
    }
  }

  void setFirst(std::string first, LateError onLateError) {
    first_ = std::move(first);
    onLateError_ = std::move(onLateError);
  }

  asio::awaitable<void> run(http::StreamWriter& w) override {
    std::string error = co_await copy(w);
    co_await finish();
    if (!error.empty() && onLateError_) onLateError_(error);
  }

 private:
  asio::awaitable<std::string> copy(http::StreamWriter& w) {
    if (!co_await w.write(first_)) co_return std::string("流式传输失败: ") + kClientGone;
    first_.clear();
    for (;;) {
      std::string error;
      std::string_view chunk = co_await readSome(error);
      if (!error.empty()) co_return "流式传输失败: " + error;
      if (chunk.empty()) break;
      if (!co_await w.write(chunk)) co_return std::string("流式传输失败: ") + kClientGone;
    }
    std::string exit = co_await waitExit();
    if (!exit.empty()) co_return "ffmpeg 异常退出: " + exit;
    co_return std::string();
  }

  Slots& slots_;
  asio::any_io_executor ex_;
  asio::posix::stream_descriptor out_;
  std::optional<asio::posix::stream_descriptor> exitFd_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  bool holdsSlot_ = false;
  std::string first_;
  std::string buf_;
  LateError onLateError_;
};

}  // namespace

asio::awaitable<void> Slots::acquire() {
  // Named, not a temporary of the co_await: see Server::Impl::runOnWorkers.
  auto take = [this](auto handler) {
    std::unique_lock lock(mu_);
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      lock.unlock();
      asio::post(std::move(handler));
      return;
    }
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    waiters_.emplace_back([h] { asio::post(std::move(*h)); });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(take), asio::use_awaitable);
}

void Slots::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());  // the slot passes straight to the longest waiter
    waiters_.pop_front();
  }
  next();
}

std::size_t Slots::available() {
  std::lock_guard lock(mu_);
  return free_;
}

TranscodeService::TranscodeService(database::Database& db, S3Service& s3, std::size_t slots)
    : db_(db), s3_(s3), sem_(slots) {}

std::vector<std::string> TranscodeService::clipArgs(const std::string& presignedURL) {
  return {"ffmpeg", "-i", presignedURL, "-c", "copy", "-movflags", "frag_keyframe+empty_moov", "-f", "mp4", "pipe:1"};
}

std::vector<std::string> TranscodeService::liveArgs(const std::string& source) {
  return {"ffmpeg", "-i",       source, "-c:v",    "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
          "-b:v",   "1M",       "-maxrate", "1.5M", "-bufsize", "1M",   "-g",        "30",    "-an",
          "-f",     "flv",      "pipe:1"};
}

asio::awaitable<std::string> TranscodeService::StreamClip(std::string clipId, LateError onLateError,
                                                         std::shared_ptr<http::StreamTask>& out) {
  model::VideoClip clip;
  std::string where = "id = ?";
  database::Params params{database::Param(clipId)};
  if (auto e = co_await database::FirstAsync(db_, clip, std::move(where), std::move(params))) {
    co_return "视频片段不存在: " + e.message;
  }
  if (!clip.S3Bucket || clip.S3Bucket->empty() || !clip.S3Key || clip.S3Key->empty()) {
    co_return std::string("该片段没有 S3 对象");
  }
  std::string url = s3_.GetPresignedURL(*clip.S3Bucket, *clip.S3Key);
  co_return co_await run(clipArgs(url), std::move(clipId), false, std::move(onLateError), out);
}

asio::awaitable<std::string> TranscodeService::StreamLive(std::string source, LateError onLateError,
                                                         std::shared_ptr<http::StreamTask>& out) {
  co_return co_await run(liveArgs(source), std::string(), true, std::move(onLateError), out);
}

asio::awaitable<std::string> TranscodeService::run(std::vector<std::string> args, std::string clipId, bool live,
                                                  LateError onLateError, std::shared_ptr<http::StreamTask>& out) {
  auto ex = co_await asio::this_coro::executor;
  co_await sem_.acquire();
  auto t = std::make_shared<Transcode>(sem_, ex);
  t->holdSlot();
  util::SpawnResult spawned = util::spawnPiped(args);
  switch (spawned.failed) {
    case util::SpawnStep::None: break;
    case util::SpawnStep::StdoutPipe: co_return "创建 stdout 管道失败: " + spawned.error;
    case util::SpawnStep::StderrPipe: co_return "创建 stderr 管道失败: " + spawned.error;
    case util::SpawnStep::Start: co_return "启动 ffmpeg 失败: " + spawned.error;
  }
  t->adopt(spawned.process);
  asio::posix::stream_descriptor err(ex, spawned.process.err);
  asio::co_spawn(ex, logStderr(std::move(err), clipId, live), asio::detached);

  // Nothing goes to the client before ffmpeg has produced something, so that
  // a source it cannot open still gets a proper error answer.
  std::string error;
  std::string_view got = co_await t->readSome(error);
  std::string first(got);
  if (!error.empty() || first.empty()) {
    // (No co_await inside a conditional expression: GCC 12 frees its temporaries twice.)
    std::string exit;
    if (error.empty()) exit = co_await t->waitExit();
    co_await t->finish();
    if (!error.empty()) co_return "流式传输失败: " + error;
    if (!exit.empty()) co_return "ffmpeg 异常退出: " + exit;
    out = nullptr;
    co_return std::string();
  }
  t->setFirst(std::move(first), std::move(onLateError));
  out = std::move(t);
  co_return std::string();
}

}  // namespace cocoon::service
