/*
 * Starts and talks to the peers the tests need. Broker writes a mosquitto config into a fresh temp
 * directory and runs it as a child process. MqttClient wraps a Paho async client and records every
 * message it receives. IoTDBFake runs a Python script and learns its port from the script's
 * stdout. eventually is the polling loop used both for readiness checks and for
 * MqttClient::waitFor.
 */
#include "support/peers.h"

#include <mqtt/async_client.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.h"

namespace cocoon::testing {

// check runs at least once, even with a zero timeout; between tries it sleeps 25 ms.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// The port is taken only once a newline follows the marker. atoi reads digits up to the first
// non-digit, so "listening 8123\n" gives 8123. The result is 0 if the process exits or 20 s pass.
int waitForPort(ChildProcess& p, const std::string& marker) {
  // The whole line: the number may arrive in a later write than the marker.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = p.out();
    auto at = out.find(marker);
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      return std::atoi(out.c_str() + at + marker.size());
    }
    if (!p.running()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

Broker::Broker() {
  char tmpl[] = "/tmp/cocoon-broker.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  port = freePort();
  std::ofstream conf(dir_ + "/mosquitto.conf");
  // The listener is bound to loopback only. The large max_queued_messages keeps the broker from
  // discarding queued messages for a slow subscriber during bursts.
  conf << "listener " << port << " 127.0.0.1\n"
       << "allow_anonymous true\n"
       << "persistence false\n"
       << "max_queued_messages 1000000\n"
       << "log_dest stderr\n"
       << "log_type error\n";
  conf.close();
  start();
}

Broker::~Broker() {
  stop();
  std::error_code ec;
  std::remove((dir_ + "/mosquitto.conf").c_str());
  ::rmdir(dir_.c_str());
}

void Broker::start() {
  process_ = std::make_unique<ChildProcess>("mosquitto", baseEnv(), std::vector<std::string>{"-c", dir_ + "/mosquitto.conf"});
  // Readiness is only a TCP connect; no HTTP is sent. start can run again after stop, reusing the
  // same port and config.
  bool up = eventually([&] { return HttpConnection(port).connected(); }, std::chrono::seconds(10));
  if (!up) throw std::runtime_error("mosquitto did not start: " + process_->err());
}

// Sends SIGTERM and waits up to 5 s. Resetting process_ makes a second stop a no-op.
void Broker::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(5));
  process_.reset();
}

MqttClient::MqttClient(const std::string& url, const std::string& clientId) {
  static std::atomic<int> counter{0};
  std::string id = clientId.empty() ? "test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) : clientId;
  std::string uri = url;
  if (uri.rfind("mqtt://", 0) == 0) uri = "tcp://" + uri.substr(7);
  std::string user, password;
  if (auto at = uri.find('@'); at != std::string::npos) {
    std::string creds = uri.substr(6, at - 6);
    auto colon = creds.find(':');
    user = creds.substr(0, colon);
    password = colon == std::string::npos ? "" : creds.substr(colon + 1);
    uri = "tcp://" + uri.substr(at + 1);
  }
  client_ = std::make_unique<mqtt::async_client>(uri, id);
  // The callback runs on the client library's thread, so received_ is guarded by mu_.
  client_->set_message_callback([this](mqtt::const_message_ptr m) {
    std::lock_guard lock(mu_);
    received_.push_back({m->get_topic(), m->get_payload_str()});
  });
  auto opts = mqtt::connect_options_builder().clean_session(true).automatic_reconnect(true).finalize();
  if (!user.empty()) opts.set_user_name(user);
  if (!password.empty()) opts.set_password(password);
  // A failed or slow connect is swallowed; callers check connected().
  try {
    client_->connect(opts)->wait_for(std::chrono::seconds(10));
  } catch (const std::exception&) {
  }
}

MqttClient::~MqttClient() {
  try {
    if (client_->is_connected()) client_->disconnect()->wait_for(std::chrono::seconds(2));
  } catch (const std::exception&) {
  }
}

bool MqttClient::connected() const { return client_->is_connected(); }

void MqttClient::publish(const std::string& topic, const std::string& payload) {
  // QoS 1, not retained, waiting up to 10 s for the publish to complete.
  client_->publish(topic, payload.data(), payload.size(), 1, false)->wait_for(std::chrono::seconds(10));
}

void MqttClient::subscribe(const std::string& filter) { client_->subscribe(filter, 1)->wait_for(std::chrono::seconds(10)); }

// Returns a copy taken under the lock, so callers can iterate while messages keep arriving.
std::vector<ReceivedMessage> MqttClient::received() {
  std::lock_guard lock(mu_);
  return received_;
}

// Each poll rescans every message recorded so far, including those received before the call.
bool MqttClient::waitFor(const std::function<bool(const ReceivedMessage&)>& match, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        for (const auto& m : received()) {
          if (match(m)) return true;
        }
        return false;
      },
      timeout);
}

IoTDBFake::IoTDBFake() {
  process_ = std::make_unique<ChildProcess>("python3", baseEnv(),
                                            std::vector<std::string>{COCOON_SOURCE_DIR "/tests/fakes/iotdb_fake.py"});
  // The fake announces itself with a stdout line "listening <port>".
  port = waitForPort(*process_, "listening ");
  if (port == 0) throw std::runtime_error("IoTDB fake did not start: " + process_->err());
}

void IoTDBFake::control(const std::string& json) {
  httpRequest(port, "POST", "/_control", {{"Content-Type", "application/json"}}, json);
}

std::string IoTDBFake::state() { return httpRequest(port, "GET", "/_state").body; }

}  // namespace cocoon::testing
