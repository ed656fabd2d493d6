/*
 * Registers the threshold CRUD routes, passing the Threshold model and "threshold not found" to
 * the shared resource helpers. Unlike rooms and sensors, the list call passes no filter or order
 * arguments at all. Reads are coroutines run with Exec::Inline behind the threshold read
 * permission. Create, update and delete are synchronous and sit behind the threshold write
 * permission.
 */
#include "handler/threshold.h"

#include "handler/resource.h"
#include "middleware/permission.h"
#include "model/models.h"
#include "model/permission.h"

namespace cocoon::handler {

namespace {
using model::Threshold;
constexpr const char* kNotFound = "threshold not found";

// In the database's own order: there is no ORDER BY.
boost::asio::awaitable<void> listThresholds(database::Database& db, http::Context& c) {
  return listRecordsAsync<Threshold>(db, c);
}
boost::asio::awaitable<void> getThreshold(database::Database& db, http::Context& c) {
  // Answers with the not-found text when no threshold matches the path id.
  return getRecordAsync<Threshold>(db, c, kNotFound);
}
void createThreshold(database::Database& db, http::Context& c) { createRecord<Threshold>(db, c); }
void updateThreshold(database::Database& db, http::Context& c) { updateRecord<Threshold>(db, c, kNotFound); }
void deleteThreshold(database::Database& db, http::Context& c) { deleteRecord<Threshold>(db, c, kNotFound); }
}  // namespace

void RegisterThresholdRoutes(http::RouteGroup& group, database::Database& db) {
  auto read = middleware::RequirePermission(db, model::perm::ThresholdRead);
  auto write = middleware::RequirePermission(db, model::perm::ThresholdWrite);
  // Every threshold route puts its permission check first in its handler list.
  group.GET("/thresholds", {read, withAsync(db, listThresholds)}, http::Exec::Inline);
  group.GET("/thresholds/:id", {read, withAsync(db, getThreshold)}, http::Exec::Inline);
  group.POST("/thresholds", {write, with(db, createThreshold)});
  group.PATCH("/thresholds/:id", {write, with(db, updateThreshold)});
  group.DELETE("/thresholds/:id", {write, with(db, deleteThreshold)});
}

}  // namespace cocoon::handler
