// A plain HTTP GET whose answer body is read piece by piece as it arrives:
// the live relay's connection to the media server. Runs on the I/O threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cocoon::service {

class UpstreamStream {
 public:
  ~UpstreamStream();

  // Connects (bounded by connectTimeout), sends the GET and reads the answer's
  // header; waiting for the header and the body is not bounded. null with
  // error on failure. Only http:// addresses.
  static boost::asio::awaitable<std::unique_ptr<UpstreamStream>> open(std::string url,
                                                                     std::chrono::milliseconds connectTimeout,
                                                                     std::string& error);

  int status() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;

  // The next piece of the body into chunk ("" at its end); false on failure.
  boost::asio::awaitable<bool> read(std::string& chunk, std::string& error);

  struct Impl;

 private:
  explicit UpstreamStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cocoon::service
