/*
 * Keeps posted notifications in a per-process memory store and serves them through two routes
 * guarded by the alarm-read permission. Create binds four required text fields, stamps the time
 * and hands the item to the store, which assigns the id under its mutex and puts it at the front.
 * Listing copies out the newest entries under the same mutex and writes them as a JSON array. Both
 * route lambdas share one store through a shared pointer, which keeps it alive as long as the
 * routes.
 */
#include "handler/notification.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <random>

#include "handler/binding.h"
#include "middleware/permission.h"
#include "model/permission.h"
#include "util/json.h"
#include "util/time.h"

namespace cocoon::handler {

namespace {

struct NotificationItem {
  std::string id, channel, target, title, body, createdAt;

  void write(util::JsonWriter& w) const {
    w.beginObject();
    w.key("id").string(id);
    w.key("channel").string(channel);
    w.key("target").string(target);
    w.key("title").string(title);
    w.key("body").string(body);
    w.key("createdAt").string(createdAt);
    w.endObject();
  }
};

// Short-lived notifications, newest first, in memory only.
class NotificationStore {
 public:
  static constexpr std::size_t kCapacity = 500;
  static constexpr std::size_t kListed = 200;

  NotificationItem add(NotificationItem item) {
    // The clock is read before taking the lock, so time spent waiting for the mutex does not shift
    // the stamp.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::lock_guard lock(mu_);
    // The id is the nanosecond count followed by an unpadded random number from 0 to 999999, for
    // example "1700000000123456789" + "42".
    item.id = std::to_string(ns) + std::to_string(suffix_(random_));
    items_.push_front(item);
    // Front insertion keeps the deque newest first, so trimming to 500 drops the oldest items at
    // the back.
    if (items_.size() > kCapacity) items_.resize(kCapacity);
    return item;
  }

  std::vector<NotificationItem> newest() {
    std::lock_guard lock(mu_);
    // At most 200 of the up to 500 held items are returned, newest first.
    std::size_t n = std::min(items_.size(), kListed);
    return {items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n)};
  }

 private:
  std::mutex mu_;
  std::deque<NotificationItem> items_;
  std::mt19937_64 random_{std::random_device{}()};
  std::uniform_int_distribution<int> suffix_{0, 999999};
};

void listNotifications(NotificationStore& store, http::Context& c) {
  std::string out;
  util::JsonWriter w(out);
  w.beginArray();
  for (const auto& item : store.newest()) item.write(w);
  w.endArray();
  c.json(200, std::move(out));
}

void createNotification(NotificationStore& store, http::Context& c) {
  BodyReader body;
  NotificationItem item;
  // Any unreadable body or missing or non-text field stops at the first failure and answers 400
  // with the reader's text.
  if (!body.parse(c.req.body) || !body.text("channel", item.channel) || !body.text("target", item.target) ||
      !body.text("title", item.title) || !body.text("body", item.body)) {
    return c.error(400, body.error());
  }
  // Passing through whole Unix seconds drops sub-second precision, so createdAt has no fraction.
  item.createdAt = util::formatRFC3339(util::Time::fromUnixSeconds(util::Time::now().unixSeconds()));
  // Reassigned from the store's copy because only that copy carries the generated id.
  item = store.add(std::move(item));
  std::string out;
  util::JsonWriter w(out);
  item.write(w);
  c.json(201, std::move(out));
}

}  // namespace

void RegisterNotificationRoutes(http::RouteGroup& group, database::Database& db) {
  // One store per process: this registration runs once at start-up.
  auto store = std::make_shared<NotificationStore>();
  auto guard = middleware::RequirePermission(db, model::perm::AlarmRead);
  // Memory only: both routes stay on the I/O thread unless the guard must read grants.
  group.GET("/notifications", {guard, [store](http::Context& c) { listNotifications(*store, c); }}, http::Exec::Inline);
  group.POST("/notifications", {guard, [store](http::Context& c) { createNotification(*store, c); }},
             http::Exec::Inline);
}

}  // namespace cocoon::handler
