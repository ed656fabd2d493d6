#include "handler/device.h"

#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"

namespace cocoon::handler {

namespace {
using model::Device;
constexpr const char* kNotFound = "device not found";

void listDevices(database::Database& db, http::Context& c) {
  std::string kind = c.req.queryOr("kind", "");
  if (kind.empty()) return listRecords<Device>(db, c, {}, {}, "created_at DESC");
  listRecords<Device>(db, c, "kind = ?", {kind}, "created_at DESC");
}

void getDevice(database::Database& db, http::Context& c) { getRecord<Device>(db, c, kNotFound); }

void createDevice(database::Database& db, http::Context& c) {
  createRecord<Device>(db, c, [&db](http::Context& ctx, Device& d) {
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
  auto write = middleware::RequirePermission(db, model::perm::RoomWrite);
  group.GET("/devices", {read, with(db, listDevices)});
  group.GET("/devices/:id", {read, with(db, getDevice)});
  group.POST("/devices", {write, with(db, createDevice)});
  group.PATCH("/devices/:id", {write, with(db, updateDevice)});
  group.DELETE("/devices/:id", {write, with(db, deleteDevice)});
}

}  // namespace cocoon::handler
