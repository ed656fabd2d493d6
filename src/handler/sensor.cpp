/*
 * Registers the sensor CRUD routes in the same shape as the room routes, passing the Sensor model
 * and "sensor not found" to the shared resource helpers. The list and get handlers are coroutines
 * wrapped by withAsync and run with Exec::Inline. Create, update and delete are synchronous and
 * wrapped by with. Each route lists its permission check ahead of its handler.
 */
#include "handler/sensor.h"

#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"

namespace cocoon::handler {

namespace {
using model::Sensor;
constexpr const char* kNotFound = "sensor not found";

boost::asio::awaitable<void> listSensors(database::Database& db, http::Context& c) {
  // Unfiltered list, newest sensors first by created_at.
  return listRecordsAsync<Sensor>(db, c, {}, {}, "created_at DESC");
}
boost::asio::awaitable<void> getSensor(database::Database& db, http::Context& c) {
  return getRecordAsync<Sensor>(db, c, kNotFound);
}
void createSensor(database::Database& db, http::Context& c) { createRecord<Sensor>(db, c); }
void updateSensor(database::Database& db, http::Context& c) { updateRecord<Sensor>(db, c, kNotFound); }
void deleteSensor(database::Database& db, http::Context& c) { deleteRecord<Sensor>(db, c, kNotFound); }
}  // namespace

// Sensors are read with the device permission and written with room:write.
void RegisterSensorRoutes(http::RouteGroup& group, database::Database& db) {
  auto read = middleware::RequirePermission(db, model::perm::DeviceRead);
  auto write = middleware::RequirePermission(db, model::perm::RoomWrite);
  // Both read routes share one permission check object, and both write routes share the other.
  group.GET("/sensors", {read, withAsync(db, listSensors)}, http::Exec::Inline);
  group.GET("/sensors/:id", {read, withAsync(db, getSensor)}, http::Exec::Inline);
  group.POST("/sensors", {write, with(db, createSensor)});
  group.PATCH("/sensors/:id", {write, with(db, updateSensor)});
  group.DELETE("/sensors/:id", {write, with(db, deleteSensor)});
}

}  // namespace cocoon::handler
