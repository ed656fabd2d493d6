// Handling of uplink messages: who sent it, command responses, infrared
// results, readings; storing readings; checking them against thresholds and
// opening and closing alarms.
//
// A batch of messages is first read in memory (keys, learned topics, infrared
// bookkeeping, readings), then run against a ledger. The batch ledger answers
// the threshold and open-alarm questions from two queries made up front, keeps
// what handling one message after the other would have written, and writes it
// in one transaction; only once that commits are the alarm records logged and
// the events pushed. If the transaction fails, the batch runs again against
// the direct ledger, statement by statement, so that one bad row costs only
// itself, as it would have one message at a time.
#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <map>
#include <unordered_set>

#include "database/database.h"
#include "model/models.h"
#include "service/iotdb.h"
#include "service/mqtt.h"
#include "util/format.h"
#include "util/log.h"
#include "util/strings.h"

namespace cocoon::service {

namespace {

// The flat readings of a GSTMB1 sensor board, in the order they are produced.
constexpr const char* kGSTMB1Fields[] = {"temperature", "humidity",  "lux",     "co2",    "t_compensate", "h_compensate",
                                         "timerInterval", "timerEnable", "voltage", "current", "power",        "energy",
                                         "key",          "onState",   "signal",  "keyLock", "resetLock"};

// Command responses whose bodies carry sensor-board readings.
bool carriesReadings(std::string_view commandName) {
  return commandName == "info-all" || commandName == "device-timer-interval" || commandName == "info-statistic" ||
         commandName == "controller-event";
}

// An empty view stands for a missing key, a non-string value and an empty string alike, so callers
// test only empty().
std::string_view textMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return it->value().get_string();
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool isTrue(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

// A number in text: decimal ("1", "-2.5e3", ".5", "5."), hexadecimal with a
// binary exponent ("0x1.8p1"), or the words NaN, Inf, Infinity in any case,
// each with an optional sign and nothing around it. Out of range: an infinity.
std::optional<double> parseNumberText(std::string_view s) {
  // A sign is taken first, so "-nan", "+Inf" and "-Infinity" reach the word checks below.
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  std::string_view body = s.substr(i);
  if (util::iequals(body, "nan")) return std::nan("");
  if (util::iequals(body, "inf") || util::iequals(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  // Advances the shared index i past the matching characters and returns how many it passed.
  auto digits = [&](auto isDigit) {
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - start;
  };
  auto dec = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // "0x" alone is too short for hex form, so it is read as decimal: the 0 counts as a digit, then
  // 'x' is left over and the text is rejected.
  bool hexForm = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hexForm) i += 2;
  auto isMantissaDigit = [&](char c) { return hexForm ? hex(c) : dec(c); };
  // Digits on both sides of the point count together, so ".5" and "5." pass while "." alone is
  // rejected.
  std::size_t mantissa = digits(isMantissaDigit);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits(isMantissaDigit);
  }
  if (mantissa == 0) return std::nullopt;
  char expMark = hexForm ? 'p' : 'e';
  // The exponent digits are decimal in both forms, and at least one is required: "1e" and "1e+"
  // are rejected, "0x1.8p1" passes.
  if (i < s.size() && std::tolower(static_cast<unsigned char>(s[i])) == expMark) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits(dec) == 0) return std::nullopt;
  } else if (hexForm) {
    return std::nullopt;  // a hexadecimal number needs its exponent
  }
  // Any leftover character, even a trailing space as in "12 ", rejects the whole text.
  if (i != s.size()) return std::nullopt;
  std::string text(s);
  // The copy supplies the terminating null that strtod needs and a string_view lacks; the text has
  // already been checked, so the end pointer is not needed.
  return std::strtod(text.c_str(), nullptr);  // overflow gives the infinity of its sign
}

}  // namespace

// Integers and doubles convert directly. Strings go through parseNumberText, and unparsable text
// becomes 0. Bools, null, arrays and objects also become 0. Only NaN yields no reading, so "abc"
// gives 0, "nan" gives nullopt and "inf" is kept as an infinity.
std::optional<double> readingValue(const boost::json::value& v) {
  double out = 0;
  switch (v.kind()) {
    case boost::json::kind::int64: out = static_cast<double>(v.get_int64()); break;
    case boost::json::kind::uint64: out = static_cast<double>(v.get_uint64()); break;
    case boost::json::kind::double_: out = v.get_double(); break;
    case boost::json::kind::string: out = parseNumberText(v.get_string()).value_or(0); break;
    default: out = 0;
  }
  if (std::isnan(out)) return std::nullopt;
  return out;
}

// A message once read: the device, and the readings it carries.
struct UplinkMessage {
  std::string key;
  std::string topic;
  util::Time receivedAt;
  std::vector<TelemetryEvent> readings;
  // Runs parallel to readings and has the same size once handleBatch fills it.
  std::vector<bool> inIoTDB;  // per reading: already stored there
};

namespace {

// One enabled threshold of the sensor a reading belongs to.
struct Rule {
  std::string id;
  double min = 0;
  double max = 0;
  // Compared in milliseconds against lastAlarmAt, so 60 means one minute between alarms of this
  // threshold.
  std::int64_t debounceSeconds = 0;
  std::int64_t severity = 0;
};

// Where the handling of readings reads and writes, and how its outcome
// becomes visible (log records, live events).
class Ledger {
 public:
  virtual ~Ledger() = default;
  virtual void markOnline(const UplinkMessage& m) = 0;
  virtual void persistTelemetry(const TelemetryEvent& e) = 0;
  virtual std::vector<Rule> rules(const std::string& key, const std::string& metric) = 0;
  // Milliseconds since the epoch of the last alarm this threshold opened; nullopt when it has
  // opened none.
  virtual std::optional<std::int64_t> lastAlarmAt(const std::string& thresholdId) = 0;
  virtual void setLastAlarmAt(const std::string& thresholdId, std::int64_t millis) = 0;
  // Open alarms with this code for this device; the handling opens a new one only when this is 0.
  virtual std::int64_t countOpen(const std::string& code, const std::string& key) = 0;
  // False when the row could not be written (already logged).
  virtual bool openAlarm(const model::Alarm& alarm) = 0;
  virtual void closeOpen(const std::string& key, const std::string& metric, const util::Time& at) = 0;
  virtual void telemetryEvent(const TelemetryEvent& e) = 0;
  virtual void alarmEvent(AlarmEvent e, bool opened) = 0;
};

// For each enabled rule of the reading's sensor, a value outside the inclusive [min, max] opens an
// alarm unless the rule is cooling down or one is already open. A value inside closes the open
// alarms of that device and metric and emits a recovery event, once per rule and whether or not
// anything was open.
void evaluateThresholds(const TelemetryEvent& e, Ledger& ledger) {
  for (const Rule& t : ledger.rules(e.DeviceKey, e.Metric)) {
    double v = e.Value;
    // The bounds are inclusive: a value equal to min or max is in range.
    if (v < t.min || v > t.max) {
      bool low = v < t.min;
      util::Time now = util::Time::now();
      std::int64_t nowMs = now.unixMillis();
      // Example: debounce 60 s, last alarm at 1000000 ms, now 1030000 ms: 30000 < 60000, so the
      // rule is still cooling and is skipped.
      if (auto last = ledger.lastAlarmAt(t.id)) {
        // debounce_seconds * 1000 without overflow
        bool cooling = t.debounceSeconds > INT64_MAX / 1000 ? true : nowMs - *last < t.debounceSeconds * 1000;
        if (cooling) continue;
      }
      // For example "dev1.temperature.HIGH"; this code keys the open-alarm check.
      std::string code = e.DeviceKey + "." + e.Metric + (low ? ".LOW" : ".HIGH");
      // The count is checked after the cool-down, so a cooling rule never queries it.
      if (ledger.countOpen(code, e.DeviceKey) >= 1) continue;
      // The cool-down is stamped before the alarm is written, so a failed write still holds back
      // the next attempt.
      ledger.setLastAlarmAt(t.id, nowMs);
      std::string title = e.Metric + (low ? " 低于阈值" : " 高于阈值");
      std::string message = "设备 " + e.DeviceKey + " 的 " + e.Metric + " = " + util::formatG(v) + "（阈值 [" +
                            util::formatG(t.min) + ", " + util::formatG(t.max) + "]）";
      std::string severity = util::itoa(t.severity);
      model::Alarm alarm;
      alarm.Code = code;
      alarm.Title = title;
      alarm.Message = message;
      alarm.Severity = severity;
      alarm.Open = true;
      alarm.Acknowledged = false;
      alarm.TriggeredAt = now;
      alarm.DeviceKey = e.DeviceKey;
      alarm.Metric = e.Metric;
      alarm.Value = v;
      alarm.ThresholdMin = t.min;
      alarm.ThresholdMax = t.max;
      // A row that could not be written produces no alarm event.
      if (!ledger.openAlarm(alarm)) continue;
      ledger.alarmEvent(AlarmEvent{code, title, message, severity, e.DeviceKey, e.Metric, v, t.min, t.max}, true);
    } else {
      // Closing goes by device and metric, not by code, so an in-range value closes both LOW and
      // HIGH alarms.
      ledger.closeOpen(e.DeviceKey, e.Metric, util::Time::now());
      ledger.alarmEvent(AlarmEvent{"recovery", e.Metric + " 恢复正常", "", "", e.DeviceKey, e.Metric}, false);
    }
  }
}

// Order per message: mark the device online, then for each reading store it unless IoTDB took it,
// emit its event, then evaluate thresholds. Alarm events therefore follow the reading that caused
// them.
void runMessages(const std::vector<UplinkMessage>& messages, Ledger& ledger) {
  for (const UplinkMessage& m : messages) {
    ledger.markOnline(m);
    for (std::size_t i = 0; i < m.readings.size(); ++i) {
      const TelemetryEvent& e = m.readings[i];
      if (!m.inIoTDB[i]) ledger.persistTelemetry(e);
      ledger.telemetryEvent(e);
      evaluateThresholds(e, ledger);
    }
  }
}

// Only openings are logged as alarms; recoveries are broadcast only. A null hub skips the
// broadcast.
void pushAlarm(EventHub* hub, const AlarmEvent& e, bool opened) {
  if (opened) log::Warn("🔔 ALARM: " + e.Title + " (" + e.DeviceKey + ")");
  if (hub) hub->BroadcastAlarm(e);
}

// A PostgreSQL array literal, built element by element.
class ArrayText {
 public:
  // Each element is quoted, and quotes and backslashes are escaped, so commas, braces or the word
  // NULL inside a value stay text.
  void add(std::string_view v) {
    separate();
    text_ += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') text_ += '\\';
      text_ += c;
    }
    text_ += '"';
  }
  // A double goes through the database's own parameter text, or becomes an empty element when that
  // has none.
  void add(double v) { add(database::Param(v).text.value_or("")); }
  void add(const util::Time& t) { add(util::formatRFC3339(t)); }
  // PostgreSQL reads "t" and "f" in a boolean array.
  void add(bool b) { add(std::string_view(b ? "t" : "f")); }
  void addNull() {
    separate();
    text_ += "NULL";
  }
  // The closing brace is added on read, so text() can be called repeatedly; with nothing added it
  // gives "{}".
  std::string text() const { return text_ + "}"; }

 private:
  void separate() {
    // Longer than "{" means an element is already present.
    if (text_.size() > 1) text_ += ',';
  }
  std::string text_ = "{";
};

// nullopt becomes an unquoted NULL element, which the casts in the SQL keep as NULL.
template <class T>
void addOptional(ArrayText& a, const std::optional<T>& v) {
  if (v) a.add(*v); else a.addNull();
}

}  // namespace

// Runs straight against the database and the live outputs: the reference
// behaviour, one statement at a time.
class DirectLedger final : public Ledger {
 public:
  explicit DirectLedger(MQTTService& s) : s_(s) {}

  // The result is ignored; an unknown device key updates no row.
  void markOnline(const UplinkMessage& m) override {
    (void)s_.db_.Update<model::Device>("device_key = ?", {m.key},
                                       {{"last_seen", database::Param(m.receivedAt)},
                                        {"online_status", database::Param("online")},
                                        {"topic", database::Param(m.topic)}});
  }
  // A failed insert is logged and not passed on; the reading still gets its live event.
  void persistTelemetry(const TelemetryEvent& e) override {
    model::Telemetry row;
    row.DeviceKey = e.DeviceKey;
    row.Metric = e.Metric;
    row.Value = e.Value;
    row.Timestamp = e.Timestamp;
    if (database::Error err = s_.db_.Insert(row)) {
      log::Warn("遥测数据写入 PG 失败", {{"deviceKey", e.DeviceKey}, {"metric", e.Metric}, {"err", err.message}});
    }
  }
  // Any lookup error or missing row gives no rules. Only the first device and the first sensor
  // that match are used.
  std::vector<Rule> rules(const std::string& key, const std::string& metric) override {
    model::Device device;
    if (s_.db_.First(device, "device_key = ?", {key})) return {};
    model::Sensor sensor;
    if (s_.db_.First(sensor, "device_id = ? AND metric = ?", {device.ID, metric})) return {};
    std::vector<model::Threshold> thresholds;
    if (s_.db_.Find(thresholds, "sensor_id = ? AND enabled = true", {sensor.ID})) return {};
    std::vector<Rule> out;
    for (const auto& t : thresholds) out.push_back(Rule{t.ID, t.MinValue, t.MaxValue, t.DebounceSeconds, t.Severity});
    return out;
  }
  // coolDown is shared with other handling through MQTTService, hence the lock.
  std::optional<std::int64_t> lastAlarmAt(const std::string& id) override {
    std::lock_guard lock(s_.mu);
    auto it = s_.coolDown.find(id);
    if (it == s_.coolDown.end()) return std::nullopt;
    return it->second;
  }
  void setLastAlarmAt(const std::string& id, std::int64_t millis) override {
    std::lock_guard lock(s_.mu);
    s_.coolDown[id] = millis;
  }
  // A failed count reads as 0, which lets an alarm be opened.
  std::int64_t countOpen(const std::string& code, const std::string& key) override {
    std::int64_t n = 0;
    if (s_.db_.Count<model::Alarm>(n, "code = ? AND device_key = ? AND open = true", {code, key})) return 0;
    return n;
  }
  bool openAlarm(const model::Alarm& alarm) override {
    model::Alarm row = alarm;
    if (database::Error err = s_.db_.Insert(row)) {
      log::Warn("创建告警失败", {{"err", err.message}});
      return false;
    }
    return true;
  }
  // The result is ignored; no matching row is no error.
  void closeOpen(const std::string& key, const std::string& metric, const util::Time& at) override {
    (void)s_.db_.Update<model::Alarm>("device_key = ? AND metric = ? AND open = true", {key, metric},
                                      {{"open", database::Param(false)}, {"resolved_at", database::Param(at)}});
  }
  // The hub pointer is read once, so a null hub skips the broadcast.
  void telemetryEvent(const TelemetryEvent& e) override {
    if (EventHub* hub = s_.hub_) hub->BroadcastTelemetry(e.DeviceKey, e);
  }
  void alarmEvent(AlarmEvent e, bool opened) override { pushAlarm(s_.hub_, e, opened); }

 private:
  MQTTService& s_;
};

// Answers from what was read up front plus what this batch has done so far,
// and writes it all in one transaction at the end.
class UplinkBatch final : public Ledger {
 public:
  explicit UplinkBatch(MQTTService& s) : s_(s) {}

  // The thresholds of every device and metric in the batch, and the open
  // alarms of those devices. False when the database could not answer.
  bool load(const std::vector<UplinkMessage>& messages) {
    // The set removes duplicate pairs and sorts them, so each (key, metric) goes into the query
    // once.
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& m : messages) {
      for (const auto& e : m.readings) pairs.emplace(e.DeviceKey, e.Metric);
    }
    // A batch with no readings never asks about rules or alarms.
    if (pairs.empty()) return true;
    ArrayText keys, metrics;
    for (const auto& [k, metric] : pairs) {
      keys.add(k);
      metrics.add(metric);
      rules_[{k, metric}];  // known: none unless found below
    }
    // The lowest-keyed device and sensor, as a lookup of the first match
    // finds them; the thresholds in the order a scan of their table meets them.
    static const std::string lookup =
        R"(SELECT v.k, v.m, t."id", t."min_value", t."max_value", t."debounce_seconds", t."severity" )"
        R"(FROM unnest($1::text[], $2::text[]) AS v(k, m) )"
        R"(CROSS JOIN LATERAL (SELECT "id" FROM "devices" WHERE "device_key" = v.k ORDER BY "id" LIMIT 1) d )"
        R"(CROSS JOIN LATERAL (SELECT "id" FROM "sensors" WHERE "device_id" = d."id" AND "metric" = v.m ORDER BY "id" LIMIT 1) s )"
        R"(JOIN "thresholds" t ON t."sensor_id" = s."id" AND t."enabled" = true )"
        R"(ORDER BY v.k, v.m, t.ctid)";
    database::Rows rows;
    // Any query error makes load fail, and handleBatch then runs the whole batch against
    // DirectLedger.
    if (s_.db_.exec(lookup, {keys.text(), metrics.text()}, &rows)) return false;
    std::set<std::string> alarmKeys;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      Rule rule;
      rule.id = std::string(rows.get(r, 2));
      database::detail::decodeValue(rows.get(r, 3), rows.isNull(r, 3), rule.min);
      database::detail::decodeValue(rows.get(r, 4), rows.isNull(r, 4), rule.max);
      database::detail::decodeValue(rows.get(r, 5), rows.isNull(r, 5), rule.debounceSeconds);
      database::detail::decodeValue(rows.get(r, 6), rows.isNull(r, 6), rule.severity);
      std::string k(rows.get(r, 0));
      rules_[{k, std::string(rows.get(r, 1))}].push_back(std::move(rule));
      // Only devices with at least one rule need their open alarms, because countOpen and
      // closeOpen are reached only through a rule.
      alarmKeys.insert(std::move(k));
    }
    if (alarmKeys.empty()) return true;
    ArrayText openKeys;
    for (const auto& k : alarmKeys) openKeys.add(k);
    database::Rows open;
    if (s_.db_.exec(R"(SELECT "code", "device_key", "metric" FROM "alarms" WHERE "open" = true AND "device_key" = ANY($1::text[]))",
                    {openKeys.text()}, &open)) {
      return false;
    }
    for (std::size_t r = 0; r < open.size(); ++r) {
      // NULL stays distinct from "", so a row with a NULL code or key never matches a string in
      // countOpen or closeOpen.
      auto cell = [&](std::size_t c) -> std::optional<std::string> {
        if (open.isNull(r, c)) return std::nullopt;
        return std::string(open.get(r, c));
      };
      // -1 marks a row already in the table, which can only be closed by an UPDATE at commit.
      open_.push_back(OpenAlarm{cell(0), cell(1), cell(2), -1, true});
    }
    return true;
  }

  // When a device sends several messages in the batch, its last topic and time win, as the last of
  // several direct updates would.
  void markOnline(const UplinkMessage& m) override { online_[m.key] = {m.topic, m.receivedAt}; }
  // Only pointers are kept: the messages must stay alive and unchanged until commit and its events
  // are done.
  void persistTelemetry(const TelemetryEvent& e) override { readings_.push_back(&e); }
  std::vector<Rule> rules(const std::string& key, const std::string& metric) override {
    auto it = rules_.find({key, metric});
    return it == rules_.end() ? std::vector<Rule>{} : it->second;
  }
  // The batch's own stamps come before the shared map, which stays unchanged until commit
  // succeeds.
  std::optional<std::int64_t> lastAlarmAt(const std::string& id) override {
    if (auto it = coolDown_.find(id); it != coolDown_.end()) return it->second;
    std::lock_guard lock(s_.mu);
    auto it = s_.coolDown.find(id);
    if (it == s_.coolDown.end()) return std::nullopt;
    return it->second;
  }
  void setLastAlarmAt(const std::string& id, std::int64_t millis) override { coolDown_[id] = millis; }
  // Counts stored rows and alarms planned in this batch alike.
  std::int64_t countOpen(const std::string& code, const std::string& key) override {
    std::int64_t n = 0;
    for (const auto& a : open_) n += a.open && a.code == code && a.key == key;
    return n;
  }
  // Nothing is written yet, so this cannot fail here; a bad row fails the whole commit instead.
  bool openAlarm(const model::Alarm& alarm) override {
    alarms_.push_back(alarm);
    open_.push_back(OpenAlarm{alarm.Code, alarm.DeviceKey, alarm.Metric, static_cast<std::ptrdiff_t>(alarms_.size() - 1), true});
    return true;
  }
  // A planned alarm is closed in memory and later inserted already closed with its resolved time;
  // only stored rows need the UPDATE. Example: an alarm opened and recovered in the same batch
  // leads to one closed INSERT and no UPDATE.
  void closeOpen(const std::string& key, const std::string& metric, const util::Time& at) override {
    bool closesStored = false;
    for (auto& a : open_) {
      if (!a.open || a.key != key || a.metric != metric) continue;
      a.open = false;
      if (a.planned >= 0) {
        alarms_[a.planned].Open = false;
        alarms_[a.planned].ResolvedAt = at;
      } else {
        closesStored = true;
      }
    }
    // One close entry per call, matching the single UPDATE the direct ledger would run.
    if (closesStored) closes_.push_back({key, metric, at});
  }
  void telemetryEvent(const TelemetryEvent& e) override { events_.push_back(Event{&e, {}, false}); }
  void alarmEvent(AlarmEvent e, bool opened) override { events_.push_back(Event{nullptr, std::move(e), opened}); }

  // Writes device status, telemetry, closes of stored alarms and new alarms in one transaction.
  // Closes run before inserts: the UPDATE matches every open row of the device and metric, so
  // inserting first would close alarms this batch opened after the recovery.
  [[nodiscard]] database::Error commit() {
    // One timestamp serves as updated_at for every device in the batch.
    util::Time now = util::Time::now();
    database::Error err = s_.db_.transaction([&](database::Transaction& tx) -> database::Error {
      if (!online_.empty()) {
        ArrayText keys, topics, seen;
        for (const auto& [k, v] : online_) {
          keys.add(k);
          topics.add(v.first);
          seen.add(v.second);
        }
        if (auto e = tx.exec(
                R"(UPDATE "devices" AS d SET "last_seen" = v.t, "online_status" = 'online', "topic" = v.topic, "updated_at" = $4 )"
                R"(FROM unnest($1::text[], $2::text[], $3::timestamptz[]) AS v(k, topic, t) WHERE d."device_key" = v.k)",
                {keys.text(), topics.text(), seen.text(), now})) {
          return e;
        }
      }
      if (!readings_.empty()) {
        ArrayText keys, metrics, values, times;
        for (const TelemetryEvent* e : readings_) {
          keys.add(e->DeviceKey);
          metrics.add(e->Metric);
          values.add(e->Value);
          times.add(e->Timestamp);
        }
        if (auto e = tx.exec(
                R"(INSERT INTO "telemetry" ("device_key", "metric", "value", "timestamp") )"
                R"(SELECT * FROM unnest($1::text[], $2::text[], $3::numeric[], $4::timestamptz[]))",
                {keys.text(), metrics.text(), values.text(), times.text()})) {
          return e;
        }
      }
      if (!closes_.empty()) {
        ArrayText keys, metrics, times;
        for (const auto& c : closes_) {
          keys.add(c.key);
          metrics.add(c.metric);
          times.add(c.at);
        }
        if (auto e = tx.exec(
                R"(UPDATE "alarms" AS a SET "open" = false, "resolved_at" = v.t )"
                R"(FROM unnest($1::text[], $2::text[], $3::timestamptz[]) AS v(k, m, t) )"
                R"(WHERE a."device_key" = v.k AND a."metric" = v.m AND a."open" = true)",
                {keys.text(), metrics.text(), times.text()})) {
          return e;
        }
      }
      if (!alarms_.empty()) {
        // Column-parallel arrays, one element per alarm in each, which unnest turns back into
        // rows.
        ArrayText cols[13];
        for (const auto& a : alarms_) {
          addOptional(cols[0], a.Code);
          addOptional(cols[1], a.Title);
          addOptional(cols[2], a.Message);
          addOptional(cols[3], a.Severity);
          cols[4].add(a.Open);
          cols[5].add(a.Acknowledged);
          cols[6].add(a.TriggeredAt);
          addOptional(cols[7], a.ResolvedAt);
          addOptional(cols[8], a.DeviceKey);
          addOptional(cols[9], a.Metric);
          addOptional(cols[10], a.Value);
          addOptional(cols[11], a.ThresholdMin);
          addOptional(cols[12], a.ThresholdMax);
        }
        database::Params params;
        for (const auto& c : cols) params.emplace_back(c.text());
        if (auto e = tx.exec(
                R"(INSERT INTO "alarms" ("code", "title", "message", "severity", "open", "acknowledged", "triggered_at", )"
                R"("resolved_at", "device_key", "metric", "value", "threshold_min", "threshold_max") )"
                R"(SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::boolean[], $6::boolean[], )"
                R"($7::timestamptz[], $8::timestamptz[], $9::text[], $10::text[], $11::numeric[], $12::numeric[], $13::numeric[]))",
                params)) {
          return e;
        }
      }
      return {};
    });
    // On failure nothing is published and no cool-down is kept; the caller reruns the batch
    // directly.
    if (err) return err;
    {
      std::lock_guard lock(s_.mu);
      // Cool-downs reach the shared map only after the rows they stand for are committed.
      for (auto& [id, ms] : coolDown_) s_.coolDown[id] = ms;
    }
    EventHub* hub = s_.hub_;
    // Events go out in the order handling recorded them, after the data is visible in the
    // database.
    for (const Event& ev : events_) {
      if (ev.reading) {
        if (hub) hub->BroadcastTelemetry(ev.reading->DeviceKey, *ev.reading);
      } else {
        pushAlarm(hub, ev.alarm, ev.opened);
      }
    }
    return {};
  }

 private:
  struct OpenAlarm {
    std::optional<std::string> code, key, metric;
    // Lets closeOpen reach a planned row and mark it closed before it is inserted.
    std::ptrdiff_t planned;  // index into alarms_, or -1 for a stored row
    bool open;
  };
  struct Close {
    std::string key, metric;
    util::Time at;
  };
  struct Event {
    // Null for an alarm event; otherwise it points into the batch's messages.
    const TelemetryEvent* reading;
    AlarmEvent alarm;
    bool opened;
  };

  MQTTService& s_;
  // Every pair in the batch has an entry, empty when no enabled threshold was found.
  std::map<std::pair<std::string, std::string>, std::vector<Rule>> rules_;
  std::vector<OpenAlarm> open_;
  std::unordered_map<std::string, std::int64_t> coolDown_;
  std::unordered_map<std::string, std::pair<std::string, util::Time>> online_;
  std::vector<const TelemetryEvent*> readings_;
  std::vector<Close> closes_;
  std::vector<model::Alarm> alarms_;
  std::vector<Event> events_;
};

namespace {

// The flat sensor-board readings of a body, in their fixed order.
std::vector<TelemetryEvent> extractGSTMB1Events(const boost::json::object& body, const std::string& deviceKey,
                                                const util::Time& now) {
  // Absent fields are skipped and NaN values dropped; every reading gets the same timestamp.
  std::vector<TelemetryEvent> events;
  for (const char* field : kGSTMB1Fields) {
    if (auto it = body.find(field); it != body.end()) {
      if (auto v = readingValue(it->value())) events.push_back(TelemetryEvent{deviceKey, field, *v, now});
    }
  }
  return events;
}

// Readings of one body, in the first form that applies.
void extractReadings(const boost::json::object& body, UplinkMessage& m) {
  auto add = [&](std::string metric, const boost::json::value& raw) {
    if (auto v = readingValue(raw)) m.readings.push_back(TelemetryEvent{m.key, std::move(metric), *v, m.receivedAt});
  };
  // A "metrics" object wins over every other form, even when it is empty, and each of its members
  // is one reading.
  if (auto it = body.find("metrics"); it != body.end() && it->value().is_object()) {
    for (const auto& member : it->value().get_object()) add(std::string(member.key()), member.value());
    return;
  }
  if (auto it = body.find("data"); it != body.end() && it->value().is_array()) {
    // An element without "value" gives a reading of 0.
    static const boost::json::value absent = 0;
    for (const auto& element : it->value().get_array()) {
      const auto* o = element.if_object();
      if (!o) continue;
      std::string_view metric = textMember(*o, "metric");
      // Elements without a string metric are skipped.
      if (metric.empty()) continue;
      auto value = o->find("value");
      add(std::string(metric), value == o->end() ? absent : value->value());
    }
    return;
  }
  if (auto it = body.find("value"); it != body.end()) {
    std::string_view metric = textMember(body, "metric");
    // A lone "value" with no metric name is stored under "value".
    add(metric.empty() ? std::string("value") : std::string(metric), it->value());
    return;
  }
  // With no other form present, the fixed board fields are read, which may give no readings at
  // all.
  m.readings = extractGSTMB1Events(body, m.key, m.receivedAt);
}

// Takes the key from deviceKey, then mac, then imei, then the fourth topic level, and falls back
// to "unknown".
std::string resolveKey(const boost::json::object& body, const std::string& topic) {
  if (auto k = textMember(body, "deviceKey"); !k.empty()) return std::string(k);
  if (auto k = textMember(body, "mac"); !k.empty()) return std::string(k);
  if (auto k = textMember(body, "imei"); !k.empty()) {
    std::string key(k);
    for (char& c : key) {
      // Each 'G' in the imei becomes '6'.
      if (c == 'G') c = '6';
    }
    return key;
  }
  std::size_t start = 0;
  // "a/b/c/dev42/up" gives "dev42"; "a/b/c" gives "unknown", and so does "a/b/c/", whose fourth
  // level is empty; "a/b/c/d" gives "d".
  for (int level = 0; level < 3; ++level) {
    std::size_t slash = topic.find('/', start);
    if (slash == std::string::npos) return "unknown";
    start = slash + 1;
  }
  std::string level = topic.substr(start, topic.find('/', start) - start);
  return level.empty() ? "unknown" : level;
}

}  // namespace

// Returns false only when the payload is not a JSON object, and then it is logged and dropped. A
// JSON null is read as an empty object, so it still marks a device, keyed by its topic.
bool MQTTService::handleMessage(Uplink& in, UplinkMessage& m) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(in.payload, ec);
  if (!ec && parsed.is_null()) parsed = boost::json::object();
  if (ec || !parsed.is_object()) {
    log::Warn("MQTT 消息解析失败",
              {{"topic", in.topic}, {"err", ec ? ec.message() : std::string("payload is not a JSON object")}});
    return false;
  }
  const boost::json::object& body = parsed.get_object();
  m.key = resolveKey(body, in.topic);
  // The topic is moved out of the input, which is not used again after this.
  m.topic = std::move(in.topic);
  m.receivedAt = in.receivedAt;
  {
    std::lock_guard lock(mu);
    // The topic is recorded for every kind of message, including command and infrared ones.
    deviceTopics[m.key] = m.topic;
  }

  if (textMember(body, "source") == "command") {
    std::string commandName(textMember(body, "commandName"));
    if (isTrue(body, "success")) {
      log::Info("设备命令响应", {{"deviceKey", m.key}, {"commandName", commandName}});
      // Only successful responses to the listed commands yield readings; failed ones are only
      // logged.
      if (carriesReadings(commandName)) m.readings = extractGSTMB1Events(body, m.key, m.receivedAt);
    } else {
      log::Warn("设备命令错误",
                {{"deviceKey", m.key}, {"commandName", commandName}, {"message", textMember(body, "message")}});
    }
  } else if (textMember(body, "type") == "infrared") {
    std::string action(textMember(body, "action"));
    bool success = isTrue(body, "success");
    std::int64_t no = 0;
    if (auto d = body.find("data"); d != body.end() && d->value().is_object()) {
      const auto& data = d->value().get_object();
      if (auto n = data.find("no"); n != data.end() && n->value().is_number()) {
        double x = n->value().to_number<double>();
        // Non-finite or too large numbers give 0, and fractions are truncated, so 3.7 becomes 3.
        no = std::isfinite(x) && std::fabs(x) < 9.2e18 ? static_cast<std::int64_t>(x) : 0;
      }
    }
    std::int64_t slot = no;
    {
      std::lock_guard lock(mu);
      // A successful learn reporting number 0 takes the number pending for the device, and that
      // entry is used up.
      if (action == "learn" && success && no == 0) {
        auto pending = pendingLearnNo.find(m.key);
        if (pending != pendingLearnNo.end() && pending->second > 0) {
          slot = pending->second;
          pendingLearnNo.erase(pending);
        }
      }
      irResults[m.key] = IROperationResult{action, success, slot, m.receivedAt};
      // A successful erase clears every learned code of the device, whatever number it carries.
      if (action == "learn" && success && slot > 0) irLearnedCodes[m.key].insert(slot);
      if (action == "erase" && success) irLearnedCodes[m.key].clear();
    }
    log::Info("红外操作结果", {{"deviceKey", m.key}, {"action", action}, {"success", success}, {"no", slot}});
  } else {
    extractReadings(body, m);
  }
  return true;
}

// Own echoes and unparsable payloads are dropped first. Readings then go to IoTDB outside any
// transaction, and the rest run through the batch ledger, with the direct ledger as fallback.
void MQTTService::handleBatch(std::vector<Uplink>& batch) {
  std::vector<UplinkMessage> messages;
  messages.reserve(batch.size());
  for (Uplink& in : batch) {
    if (isOwnEcho(in)) continue;
    UplinkMessage m;
    if (handleMessage(in, m)) messages.push_back(std::move(m));
  }
  if (messages.empty()) return;

  // Readings go to IoTDB while it takes them; the rest to PostgreSQL.
  bool iotdb = iotdb_ && iotdb_->IsAvailable();
  // IoTDB availability is checked once per batch; a reading IoTDB refuses goes to PostgreSQL
  // instead.
  for (UplinkMessage& m : messages) {
    m.inIoTDB.assign(m.readings.size(), false);
    if (!iotdb) continue;
    for (std::size_t i = 0; i < m.readings.size(); ++i) {
      const auto& e = m.readings[i];
      m.inIoTDB[i] = iotdb_->InsertTelemetry(e.DeviceKey, e.Metric, e.Value, e.Timestamp);
    }
  }

  UplinkBatch ledger(*this);
  // If load fails, the batch goes straight to the direct ledger without running.
  if (ledger.load(messages)) {
    runMessages(messages, ledger);
    database::Error err = ledger.commit();
    if (!err) return;
    log::Warn("批量写入失败，逐条处理", {{"messages", messages.size()}, {"err", err.message}});
  }
  // The rerun keeps inIoTDB, so IoTDB writes are not repeated; the failed batch sent no events, so
  // each event goes out once.
  DirectLedger direct(*this);
  runMessages(messages, direct);
}

}  // namespace cocoon::service
