// The broker connection: connecting (and retrying), subscriptions, publishing,
// the infrared bookkeeping read by the control routes, and the hand-over of
// received messages to the handling thread.
#include "service/mqtt.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <mqtt/async_client.h>

#include "database/database.h"
#include "util/json.h"
#include "util/log.h"
#include "util/runtime.h"

namespace cocoon::service {

namespace {

// The uplink filter takes telemetry from every device topic. The downlink filter is subscribed as
// well, so the broker sends the server's own commands back to it, and the echo bookkeeping below
// exists to recognise them.
constexpr const char* kUplinkFilter = "tavo/+/+/+/up/telemetry";
constexpr const char* kDownlinkFilter = "tavo/+/+/+/down/cmd";
// The order here is the order of subscription: index i of this array is served by listeners_[i]
// and walked by subscribeNext.
constexpr const char* kFilters[] = {kUplinkFilter, kDownlinkFilter};
// Reconnection back-off: from one second, doubling, up to ten minutes.
constexpr std::chrono::seconds kRetryMin{1};
// The cap bounds both the client library's automatic reconnect and the doubling in
// connectInBackground: delays go 1, 2, 4 … 512, then 600 seconds for every later attempt.
constexpr std::chrono::seconds kRetryMax{600};

// Steady-clock milliseconds, immune to wall-clock changes; used for echo expiry and for throttling
// the drop warning.
std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct BrokerAddress {
  std::string uri;  // what the client library connects to
  std::string user;
  std::string password;
};

// mqtt:// and tcp:// are plain TCP, mqtts:// and ssl:// TLS; the user-info
// part carries the credentials.
BrokerAddress brokerAddress(const std::string& url) {
  // A URL that does not parse is handed to the client library as it is, with no credentials taken
  // from it.
  BrokerAddress out;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    out.uri = url;
    return out;
  }
  std::string scheme(parsed->scheme());
  if (scheme == "mqtt") scheme = "tcp";
  if (scheme == "mqtts") scheme = "ssl";
  std::string port = parsed->has_port() ? std::string(parsed->port()) : (scheme == "ssl" ? "8883" : "1883");
  // Only scheme, host and port reach the client library; path, query and user-info are dropped
  // here.
  out.uri = scheme + "://" + std::string(parsed->encoded_host()) + ":" + port;
  if (parsed->has_userinfo()) {
    out.user = parsed->user();
    out.password = parsed->password();
  }
  return out;
}

// A clean session means the broker keeps no subscriptions across connections. That is why
// onConnected subscribes again after every connect.
mqtt::connect_options connectOptions(const BrokerAddress& address) {
  mqtt::connect_options_builder builder;
  builder.mqtt_version(MQTTVERSION_DEFAULT)  // 3.1.1, falling back to 3.1
      .clean_session(true)
      .keep_alive_interval(std::chrono::seconds(30))
      .connect_timeout(std::chrono::seconds(30))
      .automatic_reconnect(kRetryMin, kRetryMax);
  // An empty user or password is simply not set.
  if (!address.user.empty()) builder.user_name(address.user);
  if (!address.password.empty()) builder.password(address.password);
  return builder.finalize();
}

}  // namespace

std::string maskURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_password()) return url;
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

// Example: "tavo/a/b/c/up/telemetry" becomes "tavo/a/b/c/down/cmd", and the reverse also holds.
std::string swapDirection(const std::string& topic) {
  static const std::string up = "/up/telemetry", down = "/down/cmd";
  std::string out = topic;
  if (topic.ends_with(up)) {
    out.replace(topic.find(up), up.size(), down);
  } else if (topic.ends_with(down)) {
    out.replace(topic.find(down), down.size(), up);
  }
  return out;
}

bool isIRController(const std::string& model, const std::string& name) {
  return model == "GSCU1B-4G" || name.find("红外") != std::string::npos;
}

// Completion of one asynchronous subscription: logs it and goes on with the
// next filter, so the broker's answers are awaited without blocking the
// client library's thread.
class MQTTService::Listener : public mqtt::iaction_listener {
 public:
  // index_ is this listener's position in kFilters.
  Listener(MQTTService& service, std::size_t index) : service_(service), index_(index) {}
  void on_success(const mqtt::token&) override {
    log::Info("MQTT 已订阅", {{"topic", kFilters[index_]}});
    // Success and failure both go on to the next filter, so one refused filter never stops the
    // rest. subscribeNext ends the chain past the last index.
    service_.subscribeNext(index_ + 1);
  }
  void on_failure(const mqtt::token& tok) override {
    std::string err = "subscription refused (code " + std::to_string(tok.get_return_code()) + ")";
    log::Warn("MQTT 订阅失败", {{"topic", kFilters[index_]}, {"err", err}});
    service_.subscribeNext(index_ + 1);
  }

 private:
  MQTTService& service_;
  std::size_t index_;
};

// The masked URL is computed once here and used by every connection log line.
MQTTService::MQTTService(std::string mqttURL, database::Database& db, IoTDBService* iotdb, EventHub* hub,
                         util::Runtime& runtime, MQTTOptions options)
    : url_(std::move(mqttURL)),
      maskedURL_(maskURL(url_)),
      db_(db),
      iotdb_(iotdb),
      hub_(hub),
      runtime_(runtime),
      options_(std::move(options)) {
  // The listeners are built once and passed by reference to subscribe, so they must live as long
  // as the service.
  for (std::size_t i = 0; i < std::size(kFilters); ++i) listeners_.push_back(std::make_unique<Listener>(*this, i));
}

MQTTService::~MQTTService() {
  {
    // stopping_ is set under queueMu_ so the handling loop's wait predicate cannot miss it. The
    // loop drains what is queued before the join returns.
    std::lock_guard lock(queueMu_);
    stopping_ = true;
  }
  queueCv_.notify_all();
  if (handler_.joinable()) handler_.join();
}

std::unique_ptr<MQTTService> NewMQTTService(const std::string& mqttURL, database::Database& db, IoTDBService* iotdb,
                                            EventHub* hub, util::Runtime& runtime, MQTTOptions options) {
  return std::make_unique<MQTTService>(mqttURL, db, iotdb, hub, runtime, std::move(options));
}

void MQTTService::SetEventHub(EventHub* hub) { hub_ = hub; }

std::string MQTTService::Start() {
  // The handling thread starts only once, before connecting, so messages that arrive right after
  // the connection have a consumer.
  if (!handler_.joinable()) handler_ = std::thread([this] { handlingLoop(); });
  BrokerAddress address = brokerAddress(url_);
  try {
    client_ = std::make_unique<mqtt::async_client>(address.uri, options_.clientId);
  } catch (const std::exception& e) {
    // When the client cannot even be built, the error is returned and no background attempt is
    // scheduled.
    return e.what();
  }
  // This handler runs on every connection, including automatic reconnects, which restarts the
  // subscription chain each time.
  client_->set_connected_handler([this](const std::string&) { onConnected(); });
  client_->set_connection_lost_handler([](const std::string& cause) {
    log::Warn("MQTT 连接断开", {{"err", cause.empty() ? std::string("connection lost") : cause}});
  });
  // Runs on the client library's thread: only hand the message over.
  client_->set_message_callback([this](mqtt::const_message_ptr m) {
    // receivedAt is stamped on arrival, so time spent waiting in the queue does not shift it.
    enqueue(Uplink{m->get_topic(), m->get_payload_str(), util::Time::now()});
  });

  std::string err;
  try {
    client_->connect(connectOptions(address))->wait();
  } catch (const std::exception& e) {
    err = e.what();
  }
  // A failed first attempt still returns its error, but retries begin in the background after one
  // second.
  if (!err.empty()) connectInBackground(kRetryMin);
  return err;
}

void MQTTService::connectInBackground(std::chrono::seconds delay) {
  // The timer is captured in its own handler, which keeps it alive until it fires. A non-zero
  // error code, such as a cancellation, ends the retry chain.
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_.io(), delay);
  timer->async_wait([this, timer, delay](const boost::system::error_code& ec) {
    if (ec) return;
    // The attempt waits for the broker: run it on a worker.
    boost::asio::post(runtime_.workers(), [this, delay] {
      // If the client is already connected, whether by automatic reconnect or an earlier attempt,
      // this attempt is skipped and the chain ends. A successful connect ends it too.
      if (client_->is_connected()) return;
      try {
        client_->connect(connectOptions(brokerAddress(url_)))->wait();
      } catch (const std::exception&) {
        // Each failure schedules the next attempt at twice the delay, capped at kRetryMax.
        connectInBackground(std::min(delay * 2, kRetryMax));
      }
    });
  });
}

void MQTTService::onConnected() {
  log::Info("MQTT 已连接", {{"url", maskedURL_}});
  subscribeNext(0);
}

void MQTTService::subscribeNext(std::size_t index) {
  if (index >= std::size(kFilters)) return;
  try {
    // Subscriptions use QoS 0 and pass no user context. The listener resumes the chain when the
    // broker answers.
    client_->subscribe(kFilters[index], 0, nullptr, *listeners_[index]);
  } catch (const std::exception& e) {
    log::Warn("MQTT 订阅失败", {{"topic", kFilters[index]}, {"err", e.what()}});
    // A synchronous throw also moves on to the next filter.
    subscribeNext(index + 1);
  }
}

void MQTTService::Stop() {
  // Stop does nothing unless connected. Unsubscribes are not waited for, disconnect is given at
  // most two seconds, and errors are swallowed. The handling thread is stopped only by the
  // destructor.
  if (!client_ || !client_->is_connected()) return;
  try {
    for (const char* filter : kFilters) client_->unsubscribe(filter);
    client_->disconnect(500)->wait_for(std::chrono::seconds(2));
  } catch (const std::exception&) {
  }
}

// Called with mu held.
void MQTTService::purgeEchoes(std::int64_t now) {
  // echoes is in sequence order, and so is each key's deque in echoLive. The front entry of
  // echoes, if still unmatched, is therefore the front of its key's deque. If isOwnEcho or
  // forgetPublication already removed it, only the echoes entry goes.
  while (!echoes.empty() && (echoes.front().expiry <= now || echoes.size() > options_.echoMemoryCount)) {
    const Echo& e = echoes.front();
    if (auto it = echoLive.find(e.key); it != echoLive.end()) {
      if (!it->second.empty() && it->second.front() == e.seq) it->second.pop_front();
      if (it->second.empty()) echoLive.erase(it);
    }
    echoes.pop_front();
  }
  // echoPending lets isOwnEcho skip the lock while nothing is outstanding.
  echoPending = !echoLive.empty();
}

std::uint64_t MQTTService::rememberPublication(const std::string& topic, const std::string& payload) {
  // MQTT topics cannot contain NUL, so the separator keeps topic and payload apart in the key.
  std::string key = topic + '\0' + payload;
  std::int64_t now = steadyMillis();
  std::lock_guard lock(mu);
  std::uint64_t seq = ++echoSeq;
  echoLive[key].push_back(seq);
  // Expiry is now plus echoMemory; with the default 30 s, that is now + 30000 ms.
  echoes.push_back(Echo{std::move(key), now + std::chrono::duration_cast<std::chrono::milliseconds>(options_.echoMemory).count(), seq});
  // Purging after the push keeps at most echoMemoryCount entries.
  purgeEchoes(now);
  return seq;
}

void MQTTService::forgetPublication(const std::string& topic, const std::string& payload, std::uint64_t seq) {
  std::lock_guard lock(mu);
  auto it = echoLive.find(topic + '\0' + payload);
  if (it == echoLive.end()) return;
  // Only this sequence number is removed; identical publications still outstanding keep theirs.
  std::erase(it->second, seq);
  if (it->second.empty()) echoLive.erase(it);
  echoPending = !echoLive.empty();
}

bool MQTTService::isOwnEcho(const Uplink& message) {
  if (!echoPending) return false;
  std::string key = message.topic + '\0' + message.payload;
  std::lock_guard lock(mu);
  // Purging expired entries first means an echo returning later than echoMemory is treated as a
  // real message.
  purgeEchoes(steadyMillis());
  auto it = echoLive.find(key);
  if (it == echoLive.end()) return false;
  // One echo consumes the oldest outstanding entry, so n identical publications absorb exactly n
  // echoes.
  it->second.pop_front();
  if (it->second.empty()) echoLive.erase(it);
  echoPending = !echoLive.empty();
  return true;
}

std::string MQTTService::Publish(const std::string& topic, const boost::json::value& payload) {
  std::string bytes = util::toJson(payload);
  if (!client_ || !client_->is_connected()) return "MQTT 未连接";
  // The publication is remembered before it is sent, so an echo that arrives before the wait
  // returns is still recognised.
  std::uint64_t seq = rememberPublication(topic, bytes);
  std::string err;
  try {
    // QoS 1, not retained.
    auto token = client_->publish(topic, bytes.data(), bytes.size(), 1, false);
    if (!token->wait_for(options_.publishTimeout)) {
      // With the default 10000 ms, the message reads "(10s)".
      err = "MQTT 发布超时 (" + std::to_string(options_.publishTimeout.count() / 1000) + "s)";
    }
  } catch (const std::exception& e) {
    err = e.what();
  }
  // A failed publish is forgotten, so a later identical message is not swallowed as an echo.
  if (!err.empty()) forgetPublication(topic, bytes, seq);
  return err;
}

std::string MQTTService::PublishToDevice(const std::string& deviceKey, const boost::json::value& payload) {
  // An infrared learn command: remember its slot for a result that names none.
  if (const auto* o = payload.if_object()) {
    // text yields "" for a missing key or a non-string value.
    auto text = [&](std::string_view key) -> std::string_view {
      auto it = o->find(key);
      return it != o->end() && it->value().is_string() ? std::string_view(it->value().get_string()) : "";
    };
    if (text("type") == "infrared" && text("action") == "learn") {
      if (auto it = o->find("data"); it != o->end() && it->value().is_object()) {
        const auto& data = it->value().get_object();
        if (auto no = data.find("no"); no != data.end()) {
          // Only an integer counts: a slot carried as a double (the raw
          // command route forwards numbers so) is not a learn in progress.
          std::optional<std::int64_t> n;
          if (no->value().is_int64()) n = no->value().get_int64();
          // An unsigned slot is clamped to INT64_MAX. A zero or negative slot is not recorded, and
          // a new learn replaces the device's earlier pending slot.
          if (no->value().is_uint64()) n = static_cast<std::int64_t>(std::min<std::uint64_t>(no->value().get_uint64(), INT64_MAX));
          if (n && *n > 0) {
            std::lock_guard lock(mu);
            pendingLearnNo[deviceKey] = *n;
          }
        }
      }
    }
  }

  std::string topic;
  {
    std::lock_guard lock(mu);
    // The cached topic is tried first. Otherwise the device row with the lowest id is used, and
    // only a non-null, non-empty topic is accepted.
    if (auto it = deviceTopics.find(deviceKey); it != deviceTopics.end()) topic = it->second;
  }
  if (topic.empty()) {
    database::Rows rows;
    if (!db_.exec(R"(SELECT "topic" FROM "devices" WHERE "device_key" = $1 ORDER BY "id" LIMIT 1)", {deviceKey}, &rows) &&
        rows.size() == 1 && !rows.isNull(0, 0) && !rows.get(0, 0).empty()) {
      topic = std::string(rows.get(0, 0));
      std::lock_guard lock(mu);
      // emplace does not overwrite, so a topic learned meanwhile from a message wins.
      deviceTopics.emplace(deviceKey, topic);  // a message that arrived meanwhile wins
    }
  }
  if (topic.empty()) return "设备 " + deviceKey + " 的主题未知，等待设备上报后再发送命令";
  // The known topic is the uplink one; commands go to its downlink form.
  return Publish(swapDirection(topic), payload);
}

std::optional<IROperationResult> MQTTService::GetIRResult(const std::string& deviceKey) {
  std::lock_guard lock(mu);
  auto it = irResults.find(deviceKey);
  if (it == irResults.end()) return std::nullopt;
  return it->second;
}

std::vector<std::int64_t> MQTTService::GetIRLearnedCodes(const std::string& deviceKey) {
  std::lock_guard lock(mu);
  auto it = irLearnedCodes.find(deviceKey);
  if (it == irLearnedCodes.end()) return {};
  // The set yields the learned codes in ascending order.
  return std::vector<std::int64_t>(it->second.begin(), it->second.end());
}

void MQTTService::enqueue(Uplink message) {
  std::unique_lock lock(queueMu_);
  // When the queue is full, the new message is dropped. A warning carrying the count since the
  // last one is logged at most once a second, outside the lock.
  if (queue_.size() >= options_.queueSize) {
    ++dropped_;
    std::int64_t now = steadyMillis();
    if (now - lastDropLog_ >= 1000) {
      std::uint64_t n = dropped_;
      dropped_ = 0;
      lastDropLog_ = now;
      lock.unlock();
      log::Warn("MQTT 消息队列已满，丢弃消息", {{"dropped", n}, {"queueSize", options_.queueSize}});
    }
    return;
  }
  queue_.push_back(std::move(message));
  // Only the empty-to-non-empty transition needs a wake-up. Otherwise the loop is already busy and
  // will check the queue again before waiting.
  bool wake = queue_.size() == 1;
  lock.unlock();
  if (wake) queueCv_.notify_one();
}

std::size_t MQTTService::queued() {
  std::lock_guard lock(queueMu_);
  return queue_.size();
}

void MQTTService::handlingLoop() {
  std::vector<Uplink> batch;
  for (;;) {
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The loop returns only when stopping and empty, so queued messages are handled before
      // shutdown.
      if (stopping_ && queue_.empty()) return;
      // Example: with 100 queued and maxBatch 32, the batches are 32, 32, 32 and 4, each taken
      // under one lock.
      std::size_t n = std::min(queue_.size(), options_.maxBatch);
      batch.clear();
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    try {
      handleBatch(batch);
    } catch (const std::exception& e) {
      // A batch that throws is logged and lost; the loop goes on with the next one.
      log::Error("MQTT 消息处理失败", {{"err", e.what()}});
    }
  }
}

}  // namespace cocoon::service
