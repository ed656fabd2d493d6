/*
 * Stores routes in a tree of path segments, and finds the route for a method and path by walking
 * that tree. Each node has static children keyed by segment text, at most one parameter child, and
 * the routes that end there, keyed by method. Group middleware is copied into each route's chain
 * at registration, and add puts the global middleware first, so every global use call must come
 * before the first route. match walks the tree depth-first, trying the static child before the
 * parameter child, and undoes a parameter binding when that branch finds nothing.
 */
#include "http/router.h"

#include <map>
#include <stdexcept>

#include "util/strings.h"

namespace cocoon::http {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::string paramName;
  std::unique_ptr<Node> param;
  // Pointers into routes_, whose unique_ptrs keep each Route at a fixed address as the vector
  // grows.
  std::map<std::string, const Route*, std::less<>> routes;  // by method
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::use(Handler h) {
  // add copies global_ into each route, so middleware installed later would reach only later
  // routes.
  if (!routes_.empty()) throw std::logic_error("global middleware must be installed before routes");
  global_.push_back(std::move(h));
}

RouteGroup Router::group(std::string_view prefix) {
  return RouteGroup(this, std::string(prefix), std::make_shared<std::vector<Handler>>());
}

RouteGroup RouteGroup::group(std::string_view prefix) const {
  // A subgroup starts with the middleware its parent has now.
  return RouteGroup(router_, prefix_ + std::string(prefix), std::make_shared<std::vector<Handler>>(*middleware_));
}

void RouteGroup::use(Handler h) { middleware_->push_back(std::move(h)); }

void RouteGroup::handle(std::string_view method, std::string_view path, std::vector<Handler> handlers, Exec exec) {
  std::vector<Handler> chain = *middleware_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  router_->add(method, prefix_ + std::string(path), std::move(chain), exec);
}

void Router::add(std::string_view method, std::string pattern, std::vector<Handler> chain, Exec exec) {
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("route pattern must start with /: " + pattern);
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->pattern = pattern;
  route->chain = global_;
  for (auto& h : chain) route->chain.push_back(std::move(h));
  route->exec = exec;

  Node* node = root_.get();
  for (std::string_view seg : util::split(std::string_view(pattern).substr(1), '/')) {
    // An empty segment is never a parameter; it is stored as a static segment with empty text.
    if (!seg.empty() && seg[0] == ':') {
      std::string name(seg.substr(1));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = name;
      } else if (node->paramName != name) {
        // All patterns share one parameter child per node, so "/u/:id" followed by "/u/:uid/x"
        // throws here.
        throw std::invalid_argument("conflicting parameter names in " + pattern);
      }
      node = node->param.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  if (node->routes.count(method)) throw std::invalid_argument("duplicate route " + std::string(method) + " " + pattern);
  node->routes.emplace(std::string(method), route.get());
  routes_.push_back(std::move(route));
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

template <typename NodeT>
const Route* walk(const NodeT* node, const std::vector<std::string_view>& segs, size_t i, std::string_view method,
                  Params& params) {
  if (i == segs.size()) {
    auto it = node->routes.find(method);
    return it == node->routes.end() ? nullptr : it->second;
  }
  auto it = node->statics.find(segs[i]);
  if (it != node->statics.end()) {
    if (const Route* r = walk(it->second.get(), segs, i + 1, method, params)) return r;
  }
  // An empty segment never binds a parameter, so "/u/" does not match "/u/:id".
  if (node->param && !segs[i].empty()) {
    params.emplace_back(node->paramName, std::string(segs[i]));
    if (const Route* r = walk(node->param.get(), segs, i + 1, method, params)) return r;
    // Removes the binding so that the caller's other branches start from the params they had
    // before.
    params.pop_back();
  }
  return nullptr;
}

}  // namespace

Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  // A path without a leading slash returns a Match whose route is null.
  if (path.empty() || path[0] != '/') return m;
  auto segs = util::split(path.substr(1), '/');
  m.route = walk(root_.get(), segs, 0, method, m.params);
  return m;
}

}  // namespace cocoon::http
