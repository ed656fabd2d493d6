// The server's one connection to the MQTT broker: it subscribes to the device
// topics, handles every uplink message (readings, command responses, infrared
// results), evaluates thresholds and opens and closes alarms, marks silent
// devices offline, and publishes commands.
//
// The client library's thread only puts received messages on a bounded queue;
// one handling thread takes them off in arrival order, so a burst never delays
// the keep-alive. It handles what has piled up as one batch: the database work
// of the whole batch (readings, online marks, alarms) is one transaction whose
// outcome is exactly what handling the messages one by one would leave.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/events.h"
#include "util/time.h"

namespace mqtt {
class async_client;
}
namespace cocoon::database {
class Database;
}
namespace cocoon::util {
class Runtime;
}

namespace cocoon::service {

class IoTDBService;
struct UplinkMessage;

struct MQTTOptions {
  std::string clientId = "cocoon-server";
  // Received messages waiting for handling; past this, new ones are dropped.
  std::size_t queueSize = 200000;
  // Most messages handled as one batch (one transaction). The live events of
  // a batch are pushed together after its commit, and a WebSocket client
  // queues at most 256 frames (two per reading in its device's room): a
  // small batch keeps a burst within what a reading client can take.
  std::size_t maxBatch = 32;
  std::chrono::milliseconds publishTimeout{10000};
  std::chrono::seconds offlineCheckEvery{60};
  // Remembered own publications, to recognise them when the broker echoes
  // them back on a subscribed downlink topic.
  std::chrono::seconds echoMemory{30};
  std::size_t echoMemoryCount = 10000;
};

// One message as received.
struct Uplink {
  std::string topic;
  std::string payload;
  util::Time receivedAt;
};

// True for an infrared controller: model "GSCU1B-4G", or "红外" in the name.
bool isIRController(const std::string& model, const std::string& name);

// The uplink topic of a device turned into its downlink topic and back; any
// other topic is used as it is.
std::string swapDirection(const std::string& topic);

// The broker URL with its password masked, for the log.
std::string maskURL(const std::string& url);

class MQTTService final : public MQTTPublisher, public DeviceCommander {
 public:
  MQTTService(std::string mqttURL, database::Database& db, IoTDBService* iotdb, EventHub* hub, util::Runtime& runtime,
              MQTTOptions options);
  ~MQTTService() override;

  // One connection attempt, waited for. When it fails, attempts go on in the
  // background with the reconnection back-off.
  [[nodiscard]] std::string Start();
  void Stop();
  void StartOfflineChecker(std::chrono::seconds timeout);
  // The hub can be attached once it exists; until then no event is pushed.
  void SetEventHub(EventHub* hub);

  std::string Publish(const std::string& topic, const boost::json::value& payload) override;
  std::string PublishToDevice(const std::string& deviceKey, const boost::json::value& payload) override;
  std::optional<IROperationResult> GetIRResult(const std::string& deviceKey) override;
  std::vector<std::int64_t> GetIRLearnedCodes(const std::string& deviceKey) override;

  // One pass of the offline checker.
  void checkOffline(std::chrono::seconds timeout);
  // Queues one received message (what the client library's thread does).
  void enqueue(Uplink message);
  std::size_t queued();

  // Handles messages as the handling thread does; exposed for tests.
  void handleBatch(std::vector<Uplink>& batch);

 private:
  friend class UplinkBatch;
  friend class DirectLedger;
  class Listener;
  void connectInBackground(std::chrono::seconds delay);
  void onConnected();
  void subscribeNext(std::size_t index);
  void handlingLoop();
  std::uint64_t rememberPublication(const std::string& topic, const std::string& payload);
  void forgetPublication(const std::string& topic, const std::string& payload, std::uint64_t seq);
  bool isOwnEcho(const Uplink& message);
  // Reads one message: its device, learned topic, command response or
  // infrared result, or readings. False when the payload is not readable.
  bool handleMessage(Uplink& in, UplinkMessage& out);

  std::string url_;
  std::string maskedURL_;
  database::Database& db_;
  IoTDBService* iotdb_;
  std::atomic<EventHub*> hub_;
  util::Runtime& runtime_;
  MQTTOptions options_;
  std::unique_ptr<mqtt::async_client> client_;
  std::vector<std::unique_ptr<Listener>> listeners_;

  // The broker's thread hands messages over here.
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<Uplink> queue_;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::int64_t lastDropLog_ = 0;
  std::thread handler_;

  // The service's maps, all behind mu; never held across I/O.
  std::mutex mu;
  std::unordered_map<std::string, std::int64_t> coolDown;
  std::unordered_map<std::string, std::string> deviceTopics;
  std::unordered_map<std::string, IROperationResult> irResults;
  std::unordered_map<std::string, std::set<std::int64_t>> irLearnedCodes;
  std::unordered_map<std::string, util::Time> irHeartbeat;
  std::unordered_map<std::string, std::int64_t> pendingLearnNo;
  struct Echo {
    std::string key;  // topic, NUL, payload
    std::int64_t expiry;  // steady clock, ms
    std::uint64_t seq;
  };
  std::deque<Echo> echoes;  // own publications, oldest first
  std::unordered_map<std::string, std::deque<std::uint64_t>> echoLive;  // key -> entries not yet seen back
  std::uint64_t echoSeq = 0;
  std::atomic<bool> echoPending{false};
  void purgeEchoes(std::int64_t now);
};

std::unique_ptr<MQTTService> NewMQTTService(const std::string& mqttURL, database::Database& db, IoTDBService* iotdb,
                                            EventHub* hub, util::Runtime& runtime, MQTTOptions options = {});

}  // namespace cocoon::service
