/*
 * Serves the device routes over the shared resource handlers: list and get run as coroutines on
 * the I/O thread, while create, update and delete go through plain handlers on the router's
 * default execution. Reads need the device-read permission and writes the room-write one. Listing
 * can be narrowed by the kind query, and create adds its own check that the device key is present
 * and not already taken before the generic insert.
 */
#include "handler/device.h"

#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"

namespace cocoon::handler {

namespace {
using model::Device;
constexpr const char* kNotFound = "device not found";

boost::asio::awaitable<void> listDevices(database::Database& db, http::Context& c) {
  // An absent or empty kind lists every device, newest created first, and any other value filters
  // on an exact match.
  std::string kind = c.req.queryOr("kind", "");
  if (kind.empty()) return listRecordsAsync<Device>(db, c, {}, {}, "created_at DESC");
  return listRecordsAsync<Device>(db, c, "kind = ?", {database::Param(kind)}, "created_at DESC");
}

boost::asio::awaitable<void> getDevice(database::Database& db, http::Context& c) {
  return getRecordAsync<Device>(db, c, kNotFound);
}

void createDevice(database::Database& db, http::Context& c) {
  createRecord<Device>(db, c, [&db](http::Context& ctx, Device& d) {
    // Refused with 400 before any lookup, so an empty key never reaches the database.
    if (d.DeviceKey.empty()) {
      ctx.error(400, "deviceKey 不能为空");
      return false;
    }
    Device existing;
    // Only a found row refuses; a failed lookup leaves it to the unique constraint.
    if (!db.First(existing, "device_key = ?", {d.DeviceKey})) {
      ctx.error(409, "deviceKey already exists");
      return false;
    }
    return true;
  });
}

void updateDevice(database::Database& db, http::Context& c) { updateRecord<Device>(db, c, kNotFound); }
void deleteDevice(database::Database& db, http::Context& c) { deleteRecord<Device>(db, c, kNotFound); }
}  // namespace

// Device writes need room:write: devices are part of a room's layout.
void RegisterDeviceRoutes(http::RouteGroup& group, database::Database& db) {
  auto read = middleware::RequirePermission(db, model::perm::DeviceRead);
  // Writes are guarded by RoomWrite, not a device permission, so a caller holding DeviceRead alone
  // can list but never change devices.
  auto write = middleware::RequirePermission(db, model::perm::RoomWrite);
  group.GET("/devices", {read, withAsync(db, listDevices)}, http::Exec::Inline);
  group.GET("/devices/:id", {read, withAsync(db, getDevice)}, http::Exec::Inline);
  group.POST("/devices", {write, with(db, createDevice)});
  group.PATCH("/devices/:id", {write, with(db, updateDevice)});
  group.DELETE("/devices/:id", {write, with(db, deleteDevice)});
}

}  // namespace cocoon::handler
