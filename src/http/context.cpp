/*
 * Implements header lookup, lazy query parsing and Context's walk of the handler chain. index_
 * marks the running handler: next() and runFromHere advance it, and abort() parks it at kAborted.
 * offload() pauses the walk so runOnWorker can resume it on a worker with the same handler. Every
 * answer helper marks the response written.
 */
#include "http/context.h"

#include <boost/json/value.hpp>

#include "util/json.h"
#include "util/strings.h"

namespace cocoon::http {

// A linear, case-insensitive scan; the first match wins.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (util::iequals(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& item : items_) {
    if (util::iequals(item.first, name)) return true;
  }
  return false;
}

void Headers::set(std::string_view name, std::string value) {
  // Every earlier value is removed and the new one appended at the end of the list.
  remove(name);
  items_.emplace_back(std::string(name), std::move(value));
}

// Keeps earlier values, so a name may repeat.
void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return util::iequals(item.first, name); });
}

std::optional<std::string> Request::query(std::string_view key) const {
  // Parsed once on first use and cached; keys compare case-sensitively and the first match wins.
  if (!parsedQuery_) parsedQuery_ = util::parseQuery(rawQuery);
  for (const auto& [k, v] : *parsedQuery_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Request::queryOr(std::string_view key, std::string def) const {
  auto v = query(key);
  return v ? *v : std::move(def);
}

Context::Context(Request& r, const std::vector<Handler>* chain,
                 std::vector<std::pair<std::string, std::string>> params)
    : req(r), chain_(chain), params_(std::move(params)), started_(std::chrono::steady_clock::now()) {}

std::string_view Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Context::next() {
  // index_ starts at the largest size_t, so the first next() wraps it to 0.
  ++index_;
  runFromHere();
}

void Context::runFromHere() {
  while (index_ < chain_->size()) {
    (*chain_)[index_](*this);
    // Stops on abort or an offload request. A handler that called next() itself already ran the
    // rest, leaving index_ past the end.
    if (index_ >= kAborted || offload_) return;
    ++index_;
  }
}

bool Context::offload() {
  if (onWorker_) return false;
  offload_ = true;
  return true;
}

void Context::runOnWorker() {
  onWorker_ = true;
  // With no offload pending nothing has run yet, so the chain starts at its first handler.
  if (!offload_) return next();
  offload_ = false;  // the handler that asked runs again, now on the worker
  runFromHere();
}

void Context::json(int code, std::string body) {
  res.status = code;
  res.written = true;
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.body = std::move(body);
}

void Context::json(int code, const boost::json::value& v) { json(code, util::toJson(v)); }

void Context::error(int code, std::string_view message) {
  std::string body = "{\"error\":";
  util::appendJsonString(body, message);
  body.push_back('}');
  json(code, std::move(body));
}

void Context::data(int code, std::string_view contentType, std::string body) {
  res.status = code;
  res.written = true;
  res.headers.set("Content-Type", std::string(contentType));
  res.body = std::move(body);
}

std::string_view Context::userField(std::string_view key) const {
  if (!user) return {};
  auto it = user->find(key);
  return it == user->end() ? std::string_view() : std::string_view(it->second);
}

void Context::stream(std::shared_ptr<StreamTask> task) {
  res.written = true;
  stream_ = std::move(task);
}

void Context::runFinish() {
  // Moving the callbacks out first runs each one once; any added during the run wait for a later
  // call.
  auto callbacks = std::move(finish_);
  finish_.clear();
  for (auto& fn : callbacks) fn(*this);
}

}  // namespace cocoon::http
