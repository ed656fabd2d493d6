/*
 * Serialises the three live event types as JSON objects appended to the caller's string. Each call
 * writes one object through util::JsonWriter, with timestamps as RFC 3339 text.
 */
#include "service/events.h"

#include "util/json.h"

namespace cocoon::service {

void appendJson(std::string& out, const TelemetryEvent& e) {
  util::JsonWriter w(out);
  w.beginObject();
  w.key("deviceKey").string(e.DeviceKey);
  w.key("metric").string(e.Metric);
  w.key("value").number(e.Value);
  w.key("timestamp").string(util::formatRFC3339(e.Timestamp));
  w.endObject();
}

void appendJson(std::string& out, const AlarmEvent& e) {
  util::JsonWriter w(out);
  w.beginObject();
  w.key("code").string(e.Code);
  w.key("title").string(e.Title);
  w.key("message").string(e.Message);
  w.key("severity").string(e.Severity);
  // Empty strings and zero numbers are left out, so an alarm whose reading was exactly 0 carries
  // no value key.
  if (!e.DeviceKey.empty()) w.key("deviceKey").string(e.DeviceKey);
  if (!e.Metric.empty()) w.key("metric").string(e.Metric);
  if (e.Value != 0) w.key("value").number(e.Value);
  if (e.ThresholdMin != 0) w.key("thresholdMin").number(e.ThresholdMin);
  if (e.ThresholdMax != 0) w.key("thresholdMax").number(e.ThresholdMax);
  w.endObject();
}

void appendJson(std::string& out, const IROperationResult& r) {
  util::JsonWriter w(out);
  w.beginObject();
  w.key("action").string(r.Action);
  w.key("success").boolean(r.Success);
  w.key("no").integer(r.No);
  w.key("timestamp").string(util::formatRFC3339(r.Timestamp));
  w.endObject();
}

}  // namespace cocoon::service
