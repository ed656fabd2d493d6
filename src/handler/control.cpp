// Commands to field devices: a generic command to any device key (alone or
// in batches), and the typed commands of sensor boards, smart plugs and
// infrared controllers, sent on the device's own downlink topic.
#include "handler/control.h"

#include <boost/json.hpp>

#include "handler/binding.h"
#include "middleware/permission.h"
#include "model/permission.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"

namespace cocoon::handler {

namespace {

namespace json = boost::json;

// The publisher and commander can be null; every route checks the one it needs before using it.
struct Services {
  database::Database& db;
  service::MQTTPublisher* publisher;
  service::DeviceCommander* commander;
};

// The message id is the current time in Unix milliseconds, so two commands in the same millisecond
// share it.
std::string messageId() { return util::itoa(util::Time::now().unixMillis()); }

// The current time to the second, with the local offset.
std::string secondsNow() {
  util::Time now = util::Time::now();
  // The remainder is made non-negative before it is subtracted, so the time always moves down to a
  // whole second: 1500250 micros becomes 1000000, and -250 becomes -1000000.
  now.micros -= ((now.micros % 1000000) + 1000000) % 1000000;
  return util::formatRFC3339(now);
}

// Numbers of a command are carried as doubles, as the devices read them.
json::value asDoubles(const json::value& v) {
  // Only integer kinds change; for example {"a":[1,"x"]} becomes {"a":[1.0,"x"]}, while strings,
  // booleans, null and doubles pass through unchanged.
  switch (v.kind()) {
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    case json::kind::array: {
      json::array out;
      for (const auto& e : v.get_array()) out.push_back(asDoubles(e));
      return out;
    }
    case json::kind::object: {
      json::object out;
      for (const auto& kv : v.get_object()) out[kv.key()] = asDoubles(kv.value());
      return out;
    }
    default: return v;
  }
}

struct ControlCommand {
  std::string deviceKey;
  std::string action;
  std::optional<json::value> value;
  std::optional<json::value> payload;
};

bool bindCommand(BodyReader& body, ControlCommand& cmd, std::string& error) {
  if (!body.text("deviceKey", cmd.deviceKey) || !body.text("action", cmd.action) || !body.any("value", cmd.value) ||
      !body.any("payload", cmd.payload)) {
    error = body.error();
    return false;
  }
  // A null payload counts as absent, and only an object is accepted after that.
  if (cmd.payload && cmd.payload->is_null()) cmd.payload.reset();
  if (cmd.payload && !cmd.payload->is_object()) {
    error = typeMismatch(*cmd.payload, "payload", "object");
    return false;
  }
  return true;
}

// The outcome of one generic command: the answer object, or the text of
// what went wrong and whether it was the request (400) or the broker (503).
struct Sent {
  json::object result;
  std::string error;
  bool invalid = false;
};

// Builds the command, publishes it, and records success or failure in Sent; it writes no HTTP
// answer itself.
Sent publishControl(const Services& s, const ControlCommand& cmd) {
  Sent out;
  if (cmd.deviceKey.empty() || cmd.action.empty()) {
    out.error = "deviceKey/action required";
    out.invalid = true;
    return out;
  }
  // For a device key "d1" the topic is "devices/d1/cmd".
  std::string topic = "devices/" + cmd.deviceKey + "/cmd";
  json::object command{{"action", cmd.action}, {"value", cmd.value ? asDoubles(*cmd.value) : json::value(nullptr)}};
  if (cmd.payload) {
    // Payload members are copied over the command, so a payload "action" or "value" replaces the
    // top-level one.
    for (const auto& kv : cmd.payload->get_object()) command[kv.key()] = asDoubles(kv.value());
  }
  // The timestamp is set last, so it overwrites any "ts" given in the payload.
  command["ts"] = secondsNow();
  // A missing publisher is not marked invalid, so sendControl answers it with 503 like a broker
  // failure.
  if (!s.publisher) {
    log::Warn("MQTT 发布者未注入，跳过实际发布", {{"topic", topic}});
    out.error = "MQTT 发布者未注入";
    return out;
  }
  if (std::string err = s.publisher->Publish(topic, command); !err.empty()) {
    log::Warn("MQTT 发布失败", {{"topic", topic}, {"error", err}});
    out.error = err;
    return out;
  }
  out.result = {{"ok", true}, {"payload", std::move(command)}, {"topic", topic}};
  return out;
}

void sendControl(const Services& s, http::Context& c) {
  BodyReader body;
  ControlCommand cmd;
  std::string error;
  if (!body.parse(c.req.body) || !bindCommand(body, cmd, error)) {
    // bindCommand's own message is used when it set one; otherwise the reader's parse or field
    // error is returned.
    c.error(400, error.empty() ? body.error() : error);
    return;
  }
  Sent sent = publishControl(s, cmd);
  if (sent.invalid) {
    c.error(400, sent.error);
  } else if (!sent.error.empty()) {
    c.error(503, "MQTT 发布失败: " + sent.error);
  } else {
    c.json(200, sent.result);
  }
}

void batchControl(const Services& s, http::Context& c) {
  BodyReader body;
  std::optional<json::value> commands;
  if (!body.parse(c.req.body) || !body.any("commands", commands)) {
    c.error(400, body.error());
    return;
  }
  // Absent or null commands give an empty result list; any other kind that is not an array is a
  // 400.
  if (commands && !commands->is_null() && !commands->is_array()) {
    c.error(400, typeMismatch(*commands, "commands", "array"));
    return;
  }
  json::array results;
  if (commands && commands->is_array()) {
    for (const auto& element : commands->get_array()) {
      BodyReader one;
      ControlCommand cmd;
      std::string error;
      // Each element is serialised and read again through a fresh BodyReader, so it follows the
      // same rules as a single command; a null element becomes an empty command.
      if (!one.parse(json::serialize(element)) || !bindCommand(one, cmd, error)) {
        // An unreadable element ends the whole batch with 400, and the commands before it have
        // already been published.
        c.error(400, error.empty() ? one.error() : error);
        return;
      }
      Sent sent = publishControl(s, cmd);
      // Invalid and unpublished commands do not stop the batch; each becomes an entry with its
      // device key and error text, and the answer is still 200.
      if (sent.error.empty()) {
        results.push_back(std::move(sent.result));
      } else {
        results.push_back(json::object{{"deviceKey", cmd.deviceKey}, {"error", sent.error}});
      }
    }
  }
  c.json(200, results);
}

// The device key of the path's device id; empty when there is none.
std::string deviceKeyOf(const Services& s, const http::Context& c) {
  // An id with a NUL or invalid UTF-8 is treated as no device without running a query.
  if (!idCanMatch(c.param("id"))) return {};
  database::Rows rows;
  // A query error or a row count other than one gives an empty key, and an empty stored key reads
  // as no device too.
  if (s.db.exec(R"(SELECT "device_key" FROM "devices" WHERE "id" = $1 ORDER BY "id" LIMIT 1)",
                {std::string(c.param("id"))}, &rows) ||
      rows.size() != 1) {
    return {};
  }
  return std::string(rows.get(0, 0));
}

// The key of the path's device, when it exists and the commander is there
// to reach it; otherwise the failure is answered with the route's statuses.
std::optional<std::string> commandTarget(const Services& s, http::Context& c, int noDevice, int noCommander) {
  // Each route chooses its own statuses: the GSTMB1, plug and IR command routes use 400 for both
  // cases, the IR status route 404 and 503.
  std::string key = deviceKeyOf(s, c);
  if (key.empty()) {
    c.error(noDevice, "设备不存在");
    return std::nullopt;
  }
  if (!s.commander) {
    c.error(noCommander, "设备命令服务未初始化");
    return std::nullopt;
  }
  return key;
}

// Sends a command to the path's device and answers.
void publishGSTMB1Command(const Services& s, http::Context& c, const json::value& command) {
  auto target = commandTarget(s, c, 400, 400);
  if (!target) return;
  const std::string& key = *target;
  // A commander failure is answered with 400 and its own text.
  if (std::string err = s.commander->PublishToDevice(key, command); !err.empty()) {
    c.error(400, err);
    return;
  }
  std::string payload = util::toJson(command);
  log::Info("GSTMB1 命令已发送", {{"deviceKey", key}, {"payload", payload}});
  c.json(200, json::object{{"deviceKey", key}, {"ok", true}, {"payload", command}});
}

void sendGSTMB1Command(const Services& s, http::Context& c) {
  json::object body;
  std::string error;
  if (!parseObject(c.req.body, body, error)) {
    c.error(400, error);
    return;
  }
  // The whole body becomes the command after integer-to-double conversion; a null body sends an
  // empty object.
  publishGSTMB1Command(s, c, asDoubles(body));
}

void sendGSTMB1Info(const Services& s, http::Context& c) {
  publishGSTMB1Command(s, c, json::object{{"messageId", messageId()}, {"type", "info"}});
}
void sendGSTMB1Restart(const Services& s, http::Context& c) {
  publishGSTMB1Command(s, c, json::object{{"system", "restart"}, {"type", "setting"}});
}

void sendGSTMB1Interval(const Services& s, http::Context& c) {
  // Anything unreadable counts as 0, which the clamp turns into a minute.
  std::int64_t interval = 0;
  BodyReader body;
  if (body.parse(c.req.body)) {
    // Only an int64 value is read, so "30", 30.0 or a missing body all leave 0.
    if (const auto* v = body.find("interval"); v && v->is_int64()) interval = v->get_int64();
  }
  // Below 5 seconds becomes 60 and above a day becomes 86400: 3 gives 60, 100000 gives 86400.
  if (interval < 5) interval = 60;
  if (interval > 86400) interval = 86400;
  publishGSTMB1Command(s, c, json::object{{"messageId", messageId()}, {"timerEnable", 1}, {"timerInterval", interval},
                                          {"type", "setting"}});
}

void sendPlugOn(const Services& s, http::Context& c) {
  publishGSTMB1Command(s, c, json::object{{"key", 1}, {"type", "event"}});
}
void sendPlugOff(const Services& s, http::Context& c) {
  publishGSTMB1Command(s, c, json::object{{"key", 0}, {"type", "event"}});
}
void sendPlugStatistic(const Services& s, http::Context& c) {
  publishGSTMB1Command(s, c, json::object{{"messageId", messageId()}, {"type", "statistic"}});
}

// The slot of an infrared learn or emit: an integer from 1 to 248.
bool irSlot(http::Context& c, std::int64_t& no) {
  BodyReader body;
  no = 0;
  // A missing "no" stays 0 and fails the range check, as do a non-integer value and values outside
  // 1 to 248.
  if (!body.parse(c.req.body) || !body.integer("no", no) || no < 1 || no > 248) {
    c.error(400, "no 必须为 1-248 的整数");
    return false;
  }
  return true;
}

void sendIRAction(const Services& s, http::Context& c, const char* action) {
  std::int64_t no = 0;
  if (!irSlot(c, no)) return;
  publishGSTMB1Command(s, c, json::object{{"action", action}, {"data", {{"no", no}}}, {"type", "infrared"}});
}
void sendIRLearn(const Services& s, http::Context& c) { sendIRAction(s, c, "learn"); }
void sendIREmit(const Services& s, http::Context& c) { sendIRAction(s, c, "emit"); }
void sendIRCancel(const Services& s, http::Context& c) {
  publishGSTMB1Command(s, c, json::object{{"action", "learnCancel"}, {"type", "infrared"}});
}
void sendIRErase(const Services& s, http::Context& c) {
  publishGSTMB1Command(s, c, json::object{{"action", "erase"}, {"type", "infrared"}});
}

void getIRStatus(const Services& s, http::Context& c) {
  // Needs an existing device and a commander, answered with 404 and 503 otherwise.
  auto target = commandTarget(s, c, 404, 503);
  if (!target) return;
  const std::string& key = *target;
  auto result = s.commander->GetIRResult(key);
  json::array learned;
  for (std::int64_t no : s.commander->GetIRLearnedCodes(key)) learned.push_back(no);
  // Without a stored result, the learned codes are still returned alongside hasResult false.
  if (!result) {
    c.json(200, json::object{{"hasResult", false}, {"learnedCodes", std::move(learned)}});
    return;
  }
  std::string resultJson;
  // The result is serialised by the service and embedded as raw JSON under "result".
  service::appendJson(resultJson, *result);
  std::string out;
  util::JsonWriter w(out);
  w.beginObject().key("hasResult").boolean(true).key("learnedCodes").value(learned).key("result").raw(resultJson).endObject();
  c.json(200, std::move(out));
}

}  // namespace

void RegisterControlRoutes(http::RouteGroup& group, database::Database& db, service::MQTTPublisher* mqttPublisher,
                           service::DeviceCommander* deviceCommander) {
  // One Services object is shared by every route through the lambdas, and its database reference
  // must outlive them.
  auto services = std::make_shared<Services>(Services{db, mqttPublisher, deviceCommander});
  auto control = middleware::RequirePermission(db, model::perm::DeviceControl);
  // Wraps a plain handler function into a route handler that carries the shared Services.
  auto route = [&](void (*fn)(const Services&, http::Context&)) {
    return http::Handler([services, fn](http::Context& c) { fn(*services, c); });
  };
  group.POST("/control/send", {control, route(sendControl)});
  group.POST("/control/batch", {control, route(batchControl)});
  group.POST("/devices/:id/gstmb1/command", {control, route(sendGSTMB1Command)});
  group.POST("/devices/:id/gstmb1/info", {control, route(sendGSTMB1Info)});
  group.POST("/devices/:id/gstmb1/restart", {control, route(sendGSTMB1Restart)});
  group.POST("/devices/:id/gstmb1/interval", {control, route(sendGSTMB1Interval)});
  group.POST("/devices/:id/plug/on", {control, route(sendPlugOn)});
  group.POST("/devices/:id/plug/off", {control, route(sendPlugOff)});
  group.POST("/devices/:id/plug/statistic", {control, route(sendPlugStatistic)});
  // The plug info route sends the same info request as the GSTMB1 board.
  group.POST("/devices/:id/plug/info", {control, route(sendGSTMB1Info)});
  group.POST("/devices/:id/ir/learn", {control, route(sendIRLearn)});
  group.POST("/devices/:id/ir/emit", {control, route(sendIREmit)});
  group.POST("/devices/:id/ir/cancel", {control, route(sendIRCancel)});
  group.POST("/devices/:id/ir/erase", {control, route(sendIRErase)});
  // Reading the IR status needs the DeviceControl permission like every other route here.
  group.GET("/devices/:id/ir/status", {control, route(getIRStatus)});
}

}  // namespace cocoon::handler
