// What a handler sees of one HTTP exchange: the request, the response being
// built, path parameters, the caller's identity, and the handler chain with
// Next/Abort so that guards can stop it.
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cocoon::http {

class Context;
using Handler = std::function<void(Context&)>;
class StreamTask;  // http/stream.h
struct AsyncStep;  // http/stream.h
class UpgradeTask;  // http/upgrade.h

// Header list with case-insensitive names, in arrival order.
class Headers {
 public:
  std::string_view get(std::string_view name) const;  // first value, "" when absent
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string value);  // replaces every earlier value
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;
  std::string target;    // as sent: path and query, still escaped
  std::string path;      // decoded path, without the query
  std::string rawQuery;  // after "?", still escaped
  unsigned version = 11;
  Headers headers;
  std::string body;
  std::string remoteIp;  // the connection's peer
  std::string clientIp;  // the peer, or the forwarded client behind a trusted proxy

  // First value of a query parameter, decoded.
  std::optional<std::string> query(std::string_view key) const;
  std::string queryOr(std::string_view key, std::string def) const;

 private:
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> parsedQuery_;
};

struct Response {
  int status = 200;
  bool written = false;  // a handler produced a status and body
  Headers headers;
  std::string body;
};

// The authenticated caller: exactly the texts "sub", "username" and "role".
using Identity = std::map<std::string, std::string, std::less<>>;

class Context {
 public:
  Context(Request& req, const std::vector<Handler>* chain,
          std::vector<std::pair<std::string, std::string>> params);

  Request& req;
  Response res;

  std::string_view param(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& params() const { return params_; }

  // Runs the remaining handlers of the chain in order until one aborts.
  // Middleware must not work after next() returns (use onFinish): the chain
  // may be continued elsewhere (see offload).
  void next();

  // For a handler of a route that runs on the I/O thread and is about to
  // block (a database call, say): returns true when the handler must return
  // at once; the chain then continues on the worker pool, starting again with
  // this same handler. Returns false on a worker: go ahead and block.
  bool offload();
  bool offloadRequested() const { return offload_; }
  bool onWorker() const { return onWorker_; }
  // Continues the chain on a worker thread, from the current handler or, when
  // nothing ran yet, from the first.
  void runOnWorker();
  void abort() { index_ = kAborted; }

  // Answers: each one sets status, content type and body.
  void json(int status, std::string body);
  void json(int status, const boost::json::value& v);  // ad-hoc value, keys sorted
  void error(int status, std::string_view message);    // {"error": message}
  void abortWithError(int status, std::string_view message) {
    error(status, message);
    abort();
  }
  void data(int status, std::string_view contentType, std::string body);
  void status(int code) {
    res.status = code;
    res.written = true;
  }

  // Identity stored by the authentication guard; none for public requests.
  std::optional<Identity> user;
  // A field of the identity; "" when there is no identity or no such field.
  std::string_view userField(std::string_view key) const;

  // Hands the body over to an asynchronous producer (long downloads, live
  // streams). The status and headers set so far are sent first.
  void stream(std::shared_ptr<StreamTask> task);
  const std::shared_ptr<StreamTask>& streamTask() const { return stream_; }

  // Set by the last handler of a chain that finishes asynchronously.
  void continueAsync(std::shared_ptr<const AsyncStep> step) { async_ = std::move(step); }
  const std::shared_ptr<const AsyncStep>& asyncStep() const { return async_; }

  // Hands the connection over to task once the chain has run (a WebSocket).
  void upgrade(std::shared_ptr<UpgradeTask> task) { upgrade_ = std::move(task); }
  const std::shared_ptr<UpgradeTask>& upgradeTask() const { return upgrade_; }

  // Callbacks run once the answer has been written out (or has failed).
  void onFinish(std::function<void(const Context&)> fn) { finish_.push_back(std::move(fn)); }
  void runFinish();

  std::chrono::steady_clock::time_point startedAt() const { return started_; }

 private:
  static constexpr std::size_t kAborted = static_cast<std::size_t>(1) << 30;
  void runFromHere();
  const std::vector<Handler>* chain_;
  std::size_t index_ = static_cast<std::size_t>(-1);
  bool offload_ = false;
  bool onWorker_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::shared_ptr<StreamTask> stream_;
  std::shared_ptr<const AsyncStep> async_;
  std::shared_ptr<UpgradeTask> upgrade_;
  std::vector<std::function<void(const Context&)>> finish_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace cocoon::http
