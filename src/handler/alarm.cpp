/*
 * Serves the alarm endpoints: a listing, a single alarm, and two state changes that write columns
 * on one stored alarm. Reads run inline through the asynchronous record helpers and need the
 * AlarmRead permission. Acknowledging and resolving both go through changeAlarm, which first loads
 * the alarm named by the path and then sets the columns, and both need the AlarmAck permission.
 */
#include "handler/alarm.h"

#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"

namespace cocoon::handler {

namespace {
using model::Alarm;
constexpr const char* kNotFound = "alarm not found";
// At most this many alarms come back from a listing, newest trigger time first.
constexpr std::int64_t kListLimit = 500;

boost::asio::awaitable<void> listAlarms(database::Database& db, http::Context& c) {
  // Exactly "true": no other spelling filters.
  if (c.req.queryOr("openOnly", "") == "true") {
    // Any other value of openOnly, absence included, lists open and closed alarms alike, still
    // capped at kListLimit.
    return listRecordsAsync<Alarm>(db, c, "open = true", {}, "triggered_at DESC", kListLimit);
  }
  return listRecordsAsync<Alarm>(db, c, {}, {}, "triggered_at DESC", kListLimit);
}

boost::asio::awaitable<void> getAlarm(database::Database& db, http::Context& c) {
  return getRecordAsync<Alarm>(db, c, kNotFound);
}

// Sets the columns on the alarm of the path and answers with it as stored.
void changeAlarm(database::Database& db, http::Context& c, UpdateSet set) {
  Alarm alarm;
  // Loading first means a path id with no alarm is answered with kNotFound before any column is
  // written.
  if (!loadRecord(db, c, kNotFound, alarm)) return;
  setColumns<Alarm>(db, c, kNotFound, std::move(set));
}

void ackAlarm(database::Database& db, http::Context& c) {
  // Acknowledging leaves open as it is, so an acknowledged alarm still shows in the openOnly list
  // until it is resolved.
  changeAlarm(db, c, {{"acknowledged", database::Param(true)}, {"acknowledged_at", database::Param(util::Time::now())}});
}

void resolveAlarm(database::Database& db, http::Context& c) {
  // Resolving closes the alarm but does not set acknowledged, so an alarm can be resolved without
  // ever being acknowledged.
  changeAlarm(db, c, {{"open", database::Param(false)}, {"resolved_at", database::Param(util::Time::now())}});
}
}  // namespace

void RegisterAlarmRoutes(http::RouteGroup& group, database::Database& db) {
  auto read = middleware::RequirePermission(db, model::perm::AlarmRead);
  auto ack = middleware::RequirePermission(db, model::perm::AlarmAck);
  // Only the two read routes run inline; ack and resolve use the group's default execution.
  group.GET("/alarms", {read, withAsync(db, listAlarms)}, http::Exec::Inline);
  group.GET("/alarms/:id", {read, withAsync(db, getAlarm)}, http::Exec::Inline);
  group.POST("/alarms/:id/ack", {ack, with(db, ackAlarm)});
  group.POST("/alarms/:id/resolve", {ack, with(db, resolveAlarm)});
}

}  // namespace cocoon::handler
