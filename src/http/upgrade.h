// Connections that leave HTTP after their request (a WebSocket): the last
// handler of the chain names the task that takes the connection over once
// the chain has run; the HTTP server then lets go of it, and none of its time
// limits apply any more.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http/context.h"

namespace cocoon::http {

class UpgradeTask {
 public:
  virtual ~UpgradeTask() = default;
  // Runs on the connection's strand and must not block; the socket's
  // executor is that strand, which keeps serialising the connection's work
  // as it did the HTTP session's. request is the one that asked for the
  // upgrade; headers are those the chain set on its answer (security
  // headers, CORS), for the handshake's answer to carry.
  virtual void run(boost::asio::ip::tcp::socket socket, Request request, Headers headers) = 0;
};

}  // namespace cocoon::http
