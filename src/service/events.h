// What device messaging hands to the rest of the server: the live events it
// pushes (EventHub) and the two handler-side views of the MQTT connection
// (MQTTPublisher, DeviceCommander). Kept apart from the MQTT service so that
// the WebSocket hub and the control routes depend on these alone.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace cocoon::service {

// One reading; Timestamp is the server's time of receipt of its message.
struct TelemetryEvent {
  std::string DeviceKey;
  std::string Metric;
  double Value = 0;
  util::Time Timestamp;
};
// {"deviceKey":..,"metric":..,"value":..,"timestamp":..}; infinities as null.
void appendJson(std::string& out, const TelemetryEvent& e);

// An alarm opened, or a return to normal when Code is "recovery".
struct AlarmEvent {
  std::string Code;
  std::string Title;
  std::string Message;
  std::string Severity;
  std::string DeviceKey;  // omitted when empty
  std::string Metric;     // omitted when empty
  double Value = 0;         // omitted when exactly 0
  double ThresholdMin = 0;  // omitted when exactly 0
  double ThresholdMax = 0;  // omitted when exactly 0
};
void appendJson(std::string& out, const AlarmEvent& e);

// A reading's value from its JSON form: a number as it is, a numeric text
// read as a number (0 when it is none), anything else 0; nullopt for NaN,
// which is no reading at all.
std::optional<double> readingValue(const boost::json::value& v);

// Receiver of live events (the WebSocket hub). Calls must not block.
class EventHub {
 public:
  virtual ~EventHub() = default;
  virtual void BroadcastTelemetry(const std::string& deviceKey, const TelemetryEvent& data) = 0;
  virtual void BroadcastAlarm(const AlarmEvent& event) = 0;
  virtual void BroadcastDeviceStatus(const std::string& deviceKey, const std::string& status) = 0;
};

// The last infrared operation a controller reported.
struct IROperationResult {
  std::string Action;
  bool Success = false;
  std::int64_t No = 0;
  util::Time Timestamp;
};
void appendJson(std::string& out, const IROperationResult& r);

// Publishing on any topic; the error text is empty on success. Blocks until
// the broker acknowledges (at most 10 s): call from worker threads.
class MQTTPublisher {
 public:
  virtual ~MQTTPublisher() = default;
  [[nodiscard]] virtual std::string Publish(const std::string& topic, const boost::json::value& payload) = 0;
};

// Commands to one device on its downlink topic, and the infrared bookkeeping.
class DeviceCommander {
 public:
  virtual ~DeviceCommander() = default;
  [[nodiscard]] virtual std::string PublishToDevice(const std::string& deviceKey,
                                                    const boost::json::value& payload) = 0;
  virtual std::optional<IROperationResult> GetIRResult(const std::string& deviceKey) = 0;
  virtual std::vector<std::int64_t> GetIRLearnedCodes(const std::string& deviceKey) = 0;
};

}  // namespace cocoon::service
