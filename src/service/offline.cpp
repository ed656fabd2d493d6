// Marking silent devices offline. Infrared controllers often stay quiet while
// working, so one gets an info query first and a checker pass to answer it.
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "database/database.h"
#include "model/models.h"
#include "service/mqtt.h"
#include "util/log.h"
#include "util/periodic.h"
#include "util/runtime.h"

namespace cocoon::service {

void MQTTService::StartOfflineChecker(std::chrono::seconds timeout) {
  // A tick that finds the previous pass still running is skipped. The flag is cleared even when
  // the pass throws.
  auto running = std::make_shared<std::atomic<bool>>(false);
  util::startPeriodic(runtime_.io(), options_.offlineCheckEvery, [this, timeout, running] {
    // A pass queries and may publish: it runs on a worker, one at a time.
    if (running->exchange(true)) return;
    boost::asio::post(runtime_.workers(), [this, timeout, running] {
      try {
        checkOffline(timeout);
      } catch (const std::exception& e) {
        log::Error("离线检查失败", {{"err", e.what()}});
      }
      *running = false;
    });
  });
}

void MQTTService::checkOffline(std::chrono::seconds timeout) {
  util::Time now = util::Time::now();
  std::int64_t timeoutMicros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // Example: with a 300 s timeout, a device qualifies when it was last seen more than five minutes
  // ago.
  util::Time cutoff = util::Time::fromUnixMicros(now.micros - timeoutMicros);
  std::vector<model::Device> devices;
  // Only devices marked online with a recorded last_seen older than the cutoff are selected.
  // Devices never seen are left alone, and a failed query skips the whole pass.
  if (db_.Find(devices, "online_status = ? AND last_seen IS NOT NULL AND last_seen < ?", {"online", cutoff})) return;

  for (const auto& d : devices) {
    std::string lastSeen = d.LastSeen ? util::formatRFC3339(*d.LastSeen) : "";
    if (isIRController(d.Model.value_or(""), d.Name)) {
      std::optional<util::Time> sent;
      {
        std::lock_guard lock(mu);
        if (auto it = irHeartbeat.find(d.DeviceKey); it != irHeartbeat.end()) sent = it->second;
      }
      util::Time nowIR = util::Time::now();
      // A controller gets an info query when none was sent or the last one is at least timeout
      // old, and it is not marked on that pass. If it is still selected on a later pass within
      // timeout of the query, it is marked offline.
      if (!sent || nowIR.micros - sent->micros >= timeoutMicros) {
        boost::json::object query{{"messageId", util::itoa(nowIR.unixMillis())}, {"type", "info"}};
        std::string err = PublishToDevice(d.DeviceKey, query);
        {
          std::lock_guard lock(mu);
          // The query time is recorded even when publishing failed, so a failed query still leads
          // to marking on a later pass.
          irHeartbeat[d.DeviceKey] = util::Time::now();
        }
        if (!err.empty()) {
          log::Warn("红外设备心跳发送失败", {{"deviceKey", d.DeviceKey}, {"err", err}});
        } else {
          log::Info("红外设备心跳", {{"deviceKey", d.DeviceKey}, {"action", "发送 info 查询"}});
        }
        continue;
      }
      log::Info("红外设备心跳超时，标记离线",
                {{"deviceKey", d.DeviceKey}, {"lastSeen", lastSeen}, {"lastHeartbeat", util::formatRFC3339(*sent)}});
      std::lock_guard lock(mu);
      // The entry is erased so the next silence starts with a fresh query.
      irHeartbeat.erase(d.DeviceKey);
    } else {
      log::Info("设备离线", {{"deviceKey", d.DeviceKey}, {"lastSeen", lastSeen}});
    }
    (void)db_.Update<model::Device>("id = ?", {d.ID}, {{"online_status", database::Param("offline")}});
    if (EventHub* hub = hub_) hub->BroadcastDeviceStatus(d.DeviceKey, "offline");
  }
}

}  // namespace cocoon::service
