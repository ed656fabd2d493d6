// The ffmpeg runs behind the clip and live stream routes: at most a fixed
// number at once (first come, first served), each one's output copied to its
// client asynchronously on the I/O threads, its standard error logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/database.h"
#include "http/stream.h"
#include "service/s3.h"

namespace cocoon::service {

// A counting semaphore whose waiters are served in arrival order. Waiting
// suspends the coroutine, never a thread.
class Slots {
 public:
  explicit Slots(std::size_t n) : free_(n) {}
  boost::asio::awaitable<void> acquire();
  void release();
  std::size_t available();

 private:
  std::mutex mu_;
  std::size_t free_;
  std::deque<std::function<void()>> waiters_;
};

// Called with the error of a transcode that failed after its output began.
using LateError = std::function<void(const std::string&)>;

class TranscodeService {
 public:
  static constexpr std::size_t kSlots = 4;

  TranscodeService(database::Database& db, S3Service& s3, std::size_t slots = kSlots);

  // Both run everything up to ffmpeg's first output: on an error nothing has
  // been sent and the text says why. Otherwise `out` continues the copy into
  // the answer (null when ffmpeg ended cleanly without output); a failure
  // from then on goes to onLateError. ffmpeg is killed and the slot freed on
  // every path.
  boost::asio::awaitable<std::string> StreamClip(std::string clipId, LateError onLateError,
                                                 std::shared_ptr<http::StreamTask>& out);
  boost::asio::awaitable<std::string> StreamLive(std::string source, LateError onLateError,
                                                 std::shared_ptr<http::StreamTask>& out);

  static std::vector<std::string> clipArgs(const std::string& presignedURL);
  static std::vector<std::string> liveArgs(const std::string& source);

 private:
  boost::asio::awaitable<std::string> run(std::vector<std::string> args, std::string clipId, bool live,
                                          LateError onLateError, std::shared_ptr<http::StreamTask>& out);

  database::Database& db_;
  S3Service& s3_;
  Slots sem_;
};

}  // namespace cocoon::service
