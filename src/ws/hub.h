// The WebSocket hub at GET /ws: browsers connect with their access token, may
// join device rooms, and receive the live events of device messaging.
//
// Each event is encoded once, as complete WebSocket frames, and the same bytes
// are queued for every client that gets it. A client has one bounded queue
// and one writer on its own strand, which sends whatever has piled up in one
// write; broadcasts only queue, so a client that stops reading never delays
// the others or the thread that broadcasts.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "http/context.h"
#include "service/events.h"

namespace cocoon::middleware {
class RevocationList;
}

namespace cocoon::ws {

struct HubOptions {
  // Frames waiting for one client; past it further frames are dropped.
  std::size_t queueCapacity = 256;
  std::chrono::milliseconds pingInterval{30000};
  // A client that has sent nothing (not even a pong) for this long is closed.
  std::chrono::milliseconds pongTimeout{90000};
  // Largest message a client may send.
  std::size_t maxMessageBytes = 64 * 1024;
  // The socket's send buffer. The queue is the bound that matters; a large
  // kernel buffer would only hide a stalled client longer, at a cost of
  // kernel memory per connection.
  int sendBufferBytes = 64 * 1024;
};

class Hub final : public service::EventHub {
 public:
  // revoked: tokens revoked by logout or refresh are refused here as well.
  Hub(std::string jwtSecret, middleware::RevocationList& revoked, HubOptions options = {});
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The handler of GET /ws (a route that runs on the I/O thread).
  http::Handler HandleWebSocket();

  void BroadcastTelemetry(const std::string& deviceKey, const service::TelemetryEvent& data) override;
  void BroadcastAlarm(const service::AlarmEvent& event) override;
  void BroadcastDeviceStatus(const std::string& deviceKey, const std::string& status) override;

  std::size_t ClientCount();

  class Client;

 private:
  class Upgrade;
  friend class Client;
  friend class Upgrade;

  // Queues allFrame for every client and roomFrame (encoded on first need)
  // for the clients in room; roomFirst puts the room frame first.
  template <class EncodeRoom>
  void fanOut(const std::string& room, const std::shared_ptr<const std::string>& allFrame, EncodeRoom encodeRoom,
              bool roomFirst);
  void wakeAll(std::vector<std::shared_ptr<Client>> idle);
  void add(const std::shared_ptr<Client>& c);
  void remove(const std::shared_ptr<Client>& c);
  void join(Client& c, const std::string& room);
  void leave(Client& c, const std::string& room);

  std::string jwtSecret;
  middleware::RevocationList& revoked_;
  HubOptions options_;
  // Guards clients and the rooms of every client.
  std::shared_mutex mu;
  std::unordered_set<std::shared_ptr<Client>> clients;
};

}  // namespace cocoon::ws
