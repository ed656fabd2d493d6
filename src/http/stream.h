// Streamed response bodies: a producer that writes chunks as they come
// (ffmpeg output, a live relay) instead of one body built in memory. It runs
// on the connection's I/O thread and must never block.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string_view>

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

}  // namespace cocoon::http
