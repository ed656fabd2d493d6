// A WebSocket client for the tests, on Beast: connects, sends text, and
// collects every message the server sends on a thread of its own, so that a
// test can wait for frames with a time limit. A client made with
// reading=false reads nothing until resume(): it plays a browser that stalls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cocoon::testing {

class WsClient {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> headers;
    bool reading = true;
    int receiveBuffer = 0;  // SO_RCVBUF before connecting; 0: the system's
    bool answerPings = true;
  };
  WsClient(int port, const std::string& target);
  WsClient(int port, const std::string& target, Options options);
  ~WsClient();

  bool connected() const { return connected_; }
  const std::string& error() const { return error_; }
  int handshakeStatus() const { return status_; }

  void send(const std::string& text);
  void resume();  // starts reading (for a client made with reading=false)

  // The next message (in arrival order) not yet taken; nullopt when none
  // arrives in time or the connection is over.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Messages until one whose text holds fragment, that one included.
  std::vector<std::string> until(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the server has closed the connection (or it broke).
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The close code the server sent, 0 for none.
  int closeCode();
  std::size_t pending();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
  int status_ = 0;
  std::string error_;
};

}  // namespace cocoon::testing
