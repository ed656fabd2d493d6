// Streamed response bodies: a producer that writes chunks as they come
// (ffmpeg output, a live relay) instead of one body built in memory. It runs
// on the connection's I/O thread and must never block.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "http/context.h"

namespace cocoon::http {

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends one chunk; false once the client is gone (the producer should stop).
  virtual boost::asio::awaitable<bool> write(std::string_view chunk) = 0;
  virtual boost::asio::any_io_executor executor() = 0;
};

class StreamTask {
 public:
  virtual ~StreamTask() = default;
  virtual boost::asio::awaitable<void> run(StreamWriter& out) = 0;
};

// The last step of a chain as a coroutine on the I/O thread: for handlers
// whose waiting is asynchronous (a non-blocking database call, a peer) and
// that should not occupy a worker thread meanwhile.
using AsyncHandler = std::function<boost::asio::awaitable<void>(Context&)>;

struct AsyncStep {
  AsyncHandler fn;
};

// A chain handler that hands the request over to fn once the guards before
// it have let it through.
inline Handler async(AsyncHandler fn) {
  auto step = std::make_shared<const AsyncStep>(AsyncStep{std::move(fn)});
  return [step](Context& c) { c.continueAsync(step); };
}

}  // namespace cocoon::http
