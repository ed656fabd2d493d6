/*
 * Stores audit records and serves them. Every write, from recordAudit or from the POST route,
 * keeps its metadata only in the form storableMetadata returns. Listing returns the newest records
 * first under a capped limit. Both routes are guarded by the AuditRead permission.
 */
#include "handler/audit.h"

#include "handler/binding.h"
#include "middleware/permission.h"
#include "model/json.h"
#include "model/permission.h"
#include "util/format.h"
#include "util/json.h"
#include "util/log.h"

namespace cocoon::handler {

namespace {
constexpr std::size_t kMaxMetadataBytes = 64 * 1024;
}  // namespace

std::string storableMetadata(std::string json) {
  if (json.size() > kMaxMetadataBytes) {
    // The size check comes before the NUL scan, so an oversized text is never scanned; for example
    // a 70000-byte text becomes {"bytes":70000,"truncated":true}.
    return "{\"bytes\":" + util::itoa(static_cast<std::int64_t>(json.size())) + ",\"truncated\":true}";
  }
  // Backslashes occur only inside strings, each starting one escape: walk
  // them pairwise so that an escaped backslash before "u0000" is left alone.
  for (std::size_t i = json.find('\\'); i != std::string::npos; i = json.find('\\', i)) {
    if (json.compare(i + 1, 5, "u0000") == 0) json.replace(i + 2, 4, "fffd");
    i += 2;
  }
  return json;
}

void recordAudit(database::Database& db, model::AuditLog record) {
  // A record without an action is dropped silently, with no log line.
  if (record.Action.empty()) return;
  if (!record.Metadata.empty()) record.Metadata = storableMetadata(std::move(record.Metadata));
  if (auto e = db.Insert(record)) log::Warn("记录审计日志失败", {{"error", e.message}});
}

namespace {

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 500;

void listAuditLogs(database::Database& db, http::Context& c) {
  std::int64_t limit = kDefaultLimit;
  if (auto text = c.req.query("limit")) {
    std::int64_t n;
    // A limit that does not parse or is not positive keeps the default of 100; a larger one is
    // capped, so "1000" gives 500.
    if (util::parseInt64(*text, n) && n > 0) limit = std::min(n, kMaxLimit);
  }
  std::vector<model::AuditLog> logs;
  if (db.Find(logs, {}, {}, "created_at DESC", limit)) return c.error(500, "查询失败");
  c.json(200, model::toJson(logs));
}

void createAuditLog(database::Database& db, http::Context& c) {
  BodyReader body;
  model::AuditLog rec;
  std::optional<boost::json::value> metadata;
  if (!body.parse(c.req.body) || !body.text("action", rec.Action) || !body.optText("resource", rec.Resource) ||
      !body.optText("targetId", rec.TargetID) || !body.optText("description", rec.Description) ||
      !body.any("metadata", metadata)) {
    // The first type mismatch found by the reader is the message returned.
    return c.error(400, body.error());
  }
  if (rec.Action.empty()) return c.error(400, "action 不能为空");
  // The claim is copied only when the token carries it, so an absent claim leaves the field unset
  // instead of storing an empty string.
  if (auto sub = c.userField("sub"); c.user && c.user->count("sub")) rec.UserID = std::string(sub);
  if (auto name = c.userField("username"); c.user && c.user->count("username")) rec.Username = std::string(name);
  rec.IPAddress = c.req.clientIp;
  rec.UserAgent = std::string(c.req.headers.get("User-Agent"));
  // Absent or null metadata stores none; any other JSON value is serialised and passed through
  // storableMetadata.
  if (metadata && !metadata->is_null()) rec.Metadata = storableMetadata(util::toJson(*metadata));
  // A failed insert answers 400 here, while recordAudit only logs the same failure.
  if (db.Insert(rec)) return c.error(400, "写入审计日志失败");
  c.json(201, model::toJson(rec));
}

}  // namespace

void RegisterAuditRoutes(http::RouteGroup& group, database::Database& db) {
  auto guard = middleware::RequirePermission(db, model::perm::AuditRead);
  group.GET("/audit-logs", {guard, [&db](http::Context& c) { listAuditLogs(db, c); }});
  group.POST("/audit-logs", {guard, [&db](http::Context& c) { createAuditLog(db, c); }});
}

}  // namespace cocoon::handler
