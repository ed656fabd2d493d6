/*
 * Registers the room CRUD routes, each a thin wrapper that passes the Room model to the shared
 * resource helpers along with the "room not found" text. The two GET handlers are coroutines
 * wrapped by withAsync and registered with Exec::Inline. The three write handlers are plain
 * functions wrapped by with. Each route lists its permission check (room read or room write) ahead
 * of its handler.
 */
#include "handler/room.h"

#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"

namespace cocoon::handler {

namespace {
using model::Room;
constexpr const char* kNotFound = "room not found";

boost::asio::awaitable<void> listRooms(database::Database& db, http::Context& c) {
  // The two empty arguments apply no filter, so every room is listed, newest first by created_at.
  return listRecordsAsync<Room>(db, c, {}, {}, "created_at DESC");
}
boost::asio::awaitable<void> getRoom(database::Database& db, http::Context& c) {
  return getRecordAsync<Room>(db, c, kNotFound);
}
void createRoom(database::Database& db, http::Context& c) { createRecord<Room>(db, c); }
void updateRoom(database::Database& db, http::Context& c) { updateRecord<Room>(db, c, kNotFound); }
void deleteRoom(database::Database& db, http::Context& c) { deleteRecord<Room>(db, c, kNotFound); }
}  // namespace

void RegisterRoomRoutes(http::RouteGroup& group, database::Database& db) {
  auto read = middleware::RequirePermission(db, model::perm::RoomRead);
  auto write = middleware::RequirePermission(db, model::perm::RoomWrite);
  // Only the coroutine read routes pass Exec::Inline; the write routes take the router's default.
  group.GET("/rooms", {read, withAsync(db, listRooms)}, http::Exec::Inline);
  group.GET("/rooms/:id", {read, withAsync(db, getRoom)}, http::Exec::Inline);
  group.POST("/rooms", {write, with(db, createRoom)});
  group.PATCH("/rooms/:id", {write, with(db, updateRoom)});
  group.DELETE("/rooms/:id", {write, with(db, deleteRoom)});
}

}  // namespace cocoon::handler
