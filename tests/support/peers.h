// Peers started by the tests themselves: a mosquitto broker of their own (so
// that tests running side by side never see each other's messages, and so
// that a test can stop and restart it), an MQTT client to publish and
// listen, and the IoTDB fake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/process.h"

namespace mqtt {
class async_client;
}

namespace cocoon::testing {

class Broker {
 public:
  Broker();  // started on a free port
  ~Broker();
  void stop();
  void start();  // again, on the same port
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }
  int port = 0;

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
};

struct ReceivedMessage {
  std::string topic;
  std::string payload;
};

class MqttClient {
 public:
  explicit MqttClient(const std::string& url, const std::string& clientId = "");
  ~MqttClient();
  bool connected() const;
  void publish(const std::string& topic, const std::string& payload);
  void subscribe(const std::string& filter);
  std::vector<ReceivedMessage> received();
  // Waits until a received message satisfies the predicate.
  bool waitFor(const std::function<bool(const ReceivedMessage&)>& match,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::unique_ptr<mqtt::async_client> client_;
  mutable std::mutex mu_;
  std::vector<ReceivedMessage> received_;
};

class IoTDBFake {
 public:
  IoTDBFake();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // POST /_control with this JSON object.
  void control(const std::string& json);
  // GET /_state, parsed by the caller.
  std::string state();
  int port = 0;

 private:
  std::unique_ptr<ChildProcess> process_;
};

// The port a peer announces as "<marker><n>" on a line of its standard
// output; 0 when none comes.
int waitForPort(ChildProcess& p, const std::string& marker);

// Polls until check() holds; false after the timeout.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace cocoon::testing
