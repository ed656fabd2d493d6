// device-sim: simulated field devices on MQTT for demos, tests and load.
//
// Sensor boards (GSTMB1), smart plugs and infrared controllers (GSCU1B-4G)
// report on tavo/<site>/<house>/<key>/up/telemetry and answer the commands
// the server sends on .../down/cmd: info and statistic queries, settings
// (reporting interval, restart), plug switching, infrared learn, emit, cancel
// and erase, and the heartbeat query. A flood mode publishes a fixed number of
// messages as fast as the broker takes them, for load measurements.
#include <mqtt/async_client.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/http_client.h"
#include "util/json.h"

namespace json = boost::json;
using cocoon::util::toJson;
using Clock = std::chrono::steady_clock;

namespace {

const char* kUsage = R"(usage: device-sim [options]
  --broker URL       MQTT broker (default: $MQTT, else mqtt://edge:zob@127.0.0.1:1883)
  --boards N         sensor boards (default 3)
  --plugs N          smart plugs (default 1)
  --ir N             infrared controllers (default 1)
  --key-prefix P     device keys are P-board-1, P-plug-1, P-ir-1 ... (default sim)
  --site S --house H second and third topic levels (default farm, house1)
  --interval SEC     seconds between readings of a board or plug (default 5)
  --ir-interval SEC  seconds between reports of an infrared controller (default 600)
  --form F           body form: metrics, data, value, flat or mixed (default mixed)
  --spike P          chance that a temperature reading is out of range (default 0.1)
  --quiet-after SEC  the last board stops reporting after SEC seconds (default never)
  --duration SEC     stop after SEC seconds (default: run until Ctrl-C)
  --flood N          publish N messages of three readings each, round robin over
                     the boards, as fast as possible, then exit
  --qos Q            QoS of the device messages (default 0)
  --clock            a board reports one reading per message instead, metric
                     "clock", whose value is the time of publication (Unix
                     milliseconds): for measuring delivery latency
  --setup URL        first create a room and the devices, sensors and thresholds
                     through the API at URL (e.g. http://127.0.0.1:3000)
  --user U --password P   API login for --setup (default admin / mave@406)
)";

struct Options {
  std::string broker;
  int boards = 3, plugs = 1, ir = 1;
  std::string keyPrefix = "sim", site = "farm", house = "house1";
  double interval = 5, irInterval = 600, spike = 0.1, quietAfter = -1, duration = -1;
  std::string form = "mixed";
  long flood = 0;
  int qos = 0;
  bool clock = false;
  std::string setupURL, user = "admin", password = "mave@406";
};

enum class Kind { Board, Plug, IR };

struct Device {
  Kind kind;
  std::string key;
  std::string up, down;
  double interval;
  Clock::time_point next;
  bool on = false;
  std::set<int> learned;
  int pendingLearn = 0;
};

std::atomic<bool> stopRequested{false};
std::atomic<long> sent{0}, answered{0}, failed{0};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "device-sim: " << message << "\n";
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  const char* env = std::getenv("MQTT");
  o.broker = env && *env ? env : "mqtt://edge:zob@127.0.0.1:1883";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    auto number = [&]() {
      std::string v = value();
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      if (v.empty() || *end) die("not a number after " + a + ": " + v);
      return d;
    };
    if (a == "--broker") o.broker = value();
    else if (a == "--boards") o.boards = static_cast<int>(number());
    else if (a == "--plugs") o.plugs = static_cast<int>(number());
    else if (a == "--ir") o.ir = static_cast<int>(number());
    else if (a == "--key-prefix") o.keyPrefix = value();
    else if (a == "--site") o.site = value();
    else if (a == "--house") o.house = value();
    else if (a == "--interval") o.interval = number();
    else if (a == "--ir-interval") o.irInterval = number();
    else if (a == "--form") o.form = value();
    else if (a == "--spike") o.spike = number();
    else if (a == "--quiet-after") o.quietAfter = number();
    else if (a == "--duration") o.duration = number();
    else if (a == "--flood") o.flood = static_cast<long>(number());
    else if (a == "--qos") o.qos = static_cast<int>(number());
    else if (a == "--clock") o.clock = true;
    else if (a == "--setup") o.setupURL = value();
    else if (a == "--user") o.user = value();
    else if (a == "--password") o.password = value();
    else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else {
      die("unknown option " + a + "\n" + kUsage);
    }
  }
  static const std::set<std::string> forms{"metrics", "data", "value", "flat", "mixed"};
  if (!forms.count(o.form)) die("--form must be metrics, data, value, flat or mixed");
  if (o.qos < 0 || o.qos > 1) die("--qos must be 0 or 1");
  if (o.boards < 0 || o.plugs < 0 || o.ir < 0) die("device counts must not be negative");
  if (o.flood > 0 && o.boards == 0) die("--flood needs at least one board");
  return o;
}

struct Broker {
  std::string uri, user, password;
};

Broker brokerOf(const std::string& url) {
  Broker b;
  std::string rest = url;
  std::string scheme = "tcp";
  if (auto p = rest.find("://"); p != std::string::npos) {
    std::string s = rest.substr(0, p);
    if (s == "mqtts" || s == "ssl") scheme = "ssl";
    rest = rest.substr(p + 3);
  }
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string creds = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = creds.find(':');
    b.user = creds.substr(0, colon);
    if (colon != std::string::npos) b.password = creds.substr(colon + 1);
  }
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  if (rest.find(':') == std::string::npos) rest += ":1883";
  b.uri = scheme + "://" + rest;
  return b;
}

std::string nowMillis() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

double round1(double v) { return std::round(v * 10) / 10; }

class Simulator {
 public:
  explicit Simulator(Options o) : o_(std::move(o)), rng_(42) {
    auto add = [&](Kind kind, const char* what, int n, double interval) {
      for (int i = 1; i <= n; ++i) {
        Device d;
        d.kind = kind;
        d.key = o_.keyPrefix + "-" + what + "-" + std::to_string(i);
        std::string base = "tavo/" + o_.site + "/" + o_.house + "/" + d.key;
        d.up = base + "/up/telemetry";
        d.down = base + "/down/cmd";
        d.interval = interval;
        d.next = Clock::now() + std::chrono::milliseconds(200 * static_cast<int>(devices_.size()));
        devices_.push_back(std::move(d));
      }
    };
    add(Kind::Board, "board", o_.boards, o_.interval);
    add(Kind::Plug, "plug", o_.plugs, o_.interval);
    add(Kind::IR, "ir", o_.ir, o_.irInterval);
  }

  void connect() {
    Broker b = brokerOf(o_.broker);
    client_ = std::make_unique<mqtt::async_client>(b.uri, "device-sim-" + o_.keyPrefix + "-" + nowMillis());
    client_->set_message_callback([this](mqtt::const_message_ptr m) { onCommand(m->get_topic(), m->get_payload_str()); });
    client_->set_connected_handler([this](const std::string&) {
      // Commands arrive on the downlink topics of our own devices.
      for (const auto& d : devices_) client_->subscribe(d.down, 1);
    });
    auto opts = mqtt::connect_options_builder()
                    .clean_session(true)
                    .keep_alive_interval(std::chrono::seconds(30))
                    .automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(30))
                    .max_inflight(65535)
                    .finalize();
    if (!b.user.empty()) opts.set_user_name(b.user);
    if (!b.password.empty()) opts.set_password(b.password);
    try {
      client_->connect(opts)->wait();
    } catch (const std::exception& e) {
      die("cannot connect to " + b.uri + ": " + e.what());
    }
    std::cerr << "device-sim: connected to " << b.uri << ", " << devices_.size() << " devices\n";
  }

  // Creates the rows the server needs to know these devices.
  void setup() {
    cocoon::service::HttpClient http(std::chrono::seconds(10));
    auto call = [&](const std::string& path, const json::object& body, const std::string& token) {
      cocoon::service::HttpRequest req;
      req.method = "POST";
      req.url = o_.setupURL + "/api/v1" + path;
      req.body = json::serialize(body);
      req.headers.emplace_back("Content-Type", "application/json");
      if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
      auto res = http.send(req);
      if (!res.ok()) die("setup: " + res.error);
      json::value v = json::parse(res.body.empty() ? "{}" : res.body);
      return std::make_pair(res.status, v);
    };
    auto [st, login] = call("/auth/login", {{"username", o_.user}, {"password", o_.password}}, "");
    if (st != 200) die("setup: login failed: " + json::serialize(login));
    std::string token(login.at("accessToken").as_string());
    auto [rs, room] = call("/rooms", {{"name", "模拟蚕室 " + o_.keyPrefix}, {"stage", "5龄"}}, token);
    if (rs != 201) die("setup: room: " + json::serialize(room));
    std::string roomId(room.at("id").as_string());
    int created = 0;
    for (const auto& d : devices_) {
      const char* model = d.kind == Kind::IR ? "GSCU1B-4G" : d.kind == Kind::Board ? "GSTMB1" : "plug";
      const char* name = d.kind == Kind::IR ? "红外控制器" : d.kind == Kind::Board ? "温湿度传感器" : "智能插座";
      auto [ds, dev] = call("/devices", {{"deviceKey", d.key}, {"name", name}, {"model", model}, {"roomId", roomId},
                                         {"topic", d.up}},
                            token);
      if (ds == 409) continue;  // set up by an earlier run
      if (ds != 201) die("setup: device " + d.key + ": " + json::serialize(dev));
      ++created;
      if (d.kind != Kind::Board) continue;
      std::string deviceId(dev.at("id").as_string());
      struct Rule {
        const char* metric;
        const char* unit;
        double min, max;
      } rules[] = {{"temperature", "°C", 18, 30}, {"humidity", "%", 60, 90}, {"co2", "ppm", 0, 2000}};
      for (const auto& r : rules) {
        auto [ss, sensor] = call("/sensors", {{"name", r.metric}, {"metric", r.metric}, {"unit", r.unit}, {"deviceId", deviceId}}, token);
        if (ss != 201) die("setup: sensor: " + json::serialize(sensor));
        auto [ts, th] = call("/thresholds", {{"sensorId", sensor.at("id")}, {"minValue", r.min}, {"maxValue", r.max}}, token);
        if (ts != 201) die("setup: threshold: " + json::serialize(th));
      }
    }
    std::cerr << "device-sim: setup created " << created << " devices in room " << roomId << "\n";
  }

  void run() {
    auto start = Clock::now();
    auto lastReport = start;
    long lastSent = 0;
    const Device* quiet = nullptr;
    for (const auto& d : devices_) {
      if (d.kind == Kind::Board) quiet = &d;
    }
    bool announcedQuiet = false;
    while (!stopRequested) {
      auto now = Clock::now();
      double elapsed = std::chrono::duration<double>(now - start).count();
      if (o_.duration >= 0 && elapsed >= o_.duration) break;
      for (auto& d : devices_) {
        if (now < d.next) continue;
        d.next = now + std::chrono::milliseconds(static_cast<long>(d.interval * 1000));
        if (&d == quiet && o_.quietAfter >= 0 && elapsed >= o_.quietAfter) {
          if (!announcedQuiet) std::cerr << "device-sim: " << d.key << " falls silent now\n";
          announcedQuiet = true;
          continue;
        }
        publish(d.up, reading(d));
      }
      if (now - lastReport >= std::chrono::seconds(10)) {
        long s = sent;
        std::cerr << "device-sim: sent " << s << " messages (" << (s - lastSent) / 10.0 << "/s), answered "
                  << answered << " commands, " << failed << " failed\n";
        lastReport = now;
        lastSent = s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void flood() {
    std::vector<const Device*> boards;
    for (const auto& d : devices_) {
      if (d.kind == Kind::Board) boards.push_back(&d);
    }
    std::cerr << "device-sim: flooding " << o_.flood << " messages over " << boards.size() << " boards\n";
    auto start = Clock::now();
    auto lastReport = start;
    std::deque<mqtt::delivery_token_ptr> inflight;
    for (long i = 0; i < o_.flood && !stopRequested; ++i) {
      const Device& d = *boards[static_cast<std::size_t>(i) % boards.size()];
      json::object metrics{{"temperature", round1(temperature())}, {"humidity", round1(65 + noise(8))}, {"co2", std::round(800 + noise(300))}};
      std::string body = toJson(json::object{{"metrics", metrics}});
      for (;;) {
        try {
          inflight.push_back(client_->publish(d.up, body.data(), body.size(), o_.qos, false));
          break;
        } catch (const mqtt::exception&) {
          // The client's send buffer is full: let the broker catch up.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      ++sent;
      while (inflight.size() > 20000) {
        inflight.front()->wait();
        inflight.pop_front();
      }
      auto now = Clock::now();
      if (now - lastReport >= std::chrono::seconds(1)) {
        std::cerr << "device-sim: " << sent << "/" << o_.flood << " sent\n";
        lastReport = now;
      }
    }
    for (auto& t : inflight) t->wait();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::cerr << "device-sim: flood done: " << sent << " messages (" << 3 * sent << " readings) in " << secs << " s, "
              << static_cast<long>(sent / secs) << " messages/s\n";
    std::cout << "flood_messages=" << sent << " flood_seconds=" << secs << "\n";
  }

  void disconnect() {
    try {
      client_->disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const std::exception&) {
    }
    std::cerr << "device-sim: done: sent " << sent << " messages, answered " << answered << " commands, " << failed
              << " failed\n";
  }

 private:
  double noise(double spread) {
    std::lock_guard lock(rngMu_);
    return std::uniform_real_distribution<double>(-spread, spread)(rng_);
  }
  bool chance(double p) {
    std::lock_guard lock(rngMu_);
    return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
  }
  double temperature() { return chance(o_.spike) ? 33 + noise(2) : 24 + noise(3); }

  // A board's reading in the chosen (or a rotating) body form.
  std::string reading(Device& d) {
    if (d.kind == Kind::IR) return toJson(json::object{{"signal", 20 + static_cast<int>(noise(5))}});
    if (d.kind == Kind::Plug) {
      double power = d.on ? 40 + noise(5) : 0;
      return toJson(json::object{{"voltage", round1(220 + noise(3))}, {"current", round1(power / 220)},
                                        {"power", round1(power)}, {"onState", d.on ? 1 : 0}});
    }
    if (o_.clock) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
      return toJson(json::object{{"metric", "clock"}, {"value", static_cast<double>(us) / 1000}});
    }
    double t = round1(temperature()), h = round1(72 + noise(8)), c = std::round(900 + noise(300));
    std::string form = o_.form;
    if (form == "mixed") {
      static const char* forms[] = {"metrics", "data", "value", "flat"};
      form = forms[formTurn_++ % 4];
    }
    if (form == "metrics") return toJson(json::object{{"metrics", {{"temperature", t}, {"humidity", h}, {"co2", c}}}});
    if (form == "data") {
      return toJson(json::object{{"data", json::array{json::object{{"metric", "temperature"}, {"value", t}},
                                                             json::object{{"metric", "humidity"}, {"value", std::to_string(h)}},
                                                             json::object{{"metric", "co2"}, {"value", c}}}}});
    }
    if (form == "value") return toJson(json::object{{"metric", "temperature"}, {"value", t}});
    return toJson(json::object{{"temperature", t}, {"humidity", h}, {"co2", c}, {"signal", 25}});
  }

  void publish(const std::string& topic, const std::string& body) {
    try {
      client_->publish(topic, body.data(), body.size(), o_.qos, false);
      ++sent;
    } catch (const std::exception&) {
      ++failed;
    }
  }

  void onCommand(const std::string& topic, const std::string& payload) {
    Device* d = nullptr;
    for (auto& candidate : devices_) {
      if (candidate.down == topic) d = &candidate;
    }
    if (!d) return;
    boost::system::error_code ec;
    json::value v = json::parse(payload, ec);
    if (ec || !v.is_object()) return;
    const auto& cmd = v.get_object();
    auto text = [&](const char* k) -> std::string {
      auto it = cmd.find(k);
      return it != cmd.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
    };
    auto integer = [&](const json::object& o, const char* k) -> long {
      auto it = o.find(k);
      return it != o.end() && it->value().is_int64() ? static_cast<long>(it->value().get_int64()) : 0;
    };
    std::string type = text("type");
    json::object answer{{"source", "command"}, {"success", true}};
    if (type == "info") {
      answer["commandName"] = "info-all";
      answer["messageId"] = text("messageId");
      if (d->kind == Kind::Board) {
        answer["temperature"] = round1(temperature());
        answer["humidity"] = round1(72 + noise(8));
      }
      answer["signal"] = 24;
    } else if (type == "statistic") {
      answer["commandName"] = "info-statistic";
      answer["voltage"] = round1(220 + noise(3));
      answer["energy"] = 12.5;
    } else if (type == "setting") {
      if (text("system") == "restart") {
        answer["commandName"] = "restart";
      } else {
        long seconds = integer(cmd, "timerInterval");
        if (seconds > 0) d->interval = static_cast<double>(seconds);
        answer["commandName"] = "device-timer-interval";
        answer["timerInterval"] = seconds;
        answer["timerEnable"] = 1;
      }
    } else if (type == "event") {
      d->on = integer(cmd, "key") == 1;
      answer["commandName"] = "controller-event";
      answer["key"] = d->on ? 1 : 0;
      answer["onState"] = d->on ? 1 : 0;
    } else if (type == "infrared") {
      std::string action = text("action");
      long no = 0;
      if (auto it = cmd.find("data"); it != cmd.end() && it->value().is_object()) no = integer(it->value().get_object(), "no");
      answer = json::object{{"type", "infrared"}, {"action", action}, {"success", true}};
      if (action == "learn") {
        d->learned.insert(static_cast<int>(no));  // reported without the slot: the server knows it
      } else if (action == "emit") {
        answer["success"] = d->learned.count(static_cast<int>(no)) > 0;
        answer["data"] = json::object{{"no", no}};
      } else if (action == "erase") {
        d->learned.clear();
      }
    } else {
      answer["commandName"] = type;
      answer["success"] = false;
      answer["message"] = "unsupported command";
    }
    answer["deviceKey"] = d->key;
    ++answered;
    publish(d->up, toJson(answer));
  }

  Options o_;
  std::vector<Device> devices_;
  std::unique_ptr<mqtt::async_client> client_;
  std::mutex rngMu_;
  std::mt19937 rng_;
  unsigned formTurn_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options = parseArgs(argc, argv);
  std::signal(SIGINT, [](int) { stopRequested = true; });
  std::signal(SIGTERM, [](int) { stopRequested = true; });
  Simulator sim(options);
  if (!options.setupURL.empty()) sim.setup();
  sim.connect();
  if (options.flood > 0) {
    sim.flood();
  } else {
    sim.run();
  }
  sim.disconnect();
  return 0;
}
