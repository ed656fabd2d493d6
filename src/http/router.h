// Routes by method and path with ":name" parameters, route groups with their
// own middleware, and global middleware that also runs for unmatched paths.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace cocoon::http {

// Where a route's chain runs: on the worker pool (it may block on the
// database, bcrypt or a peer) or directly on the I/O thread (cheap, never blocks).
enum class Exec { Worker, Inline };

struct Route {
  std::string method;
  std::string pattern;
  std::vector<Handler> chain;  // global middleware + group middleware + handlers
  Exec exec = Exec::Worker;
};

struct Match {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

class Router;

class RouteGroup {
 public:
  RouteGroup group(std::string_view prefix) const;
  // Middleware for the routes registered on this group from now on.
  void use(Handler h);

  void handle(std::string_view method, std::string_view path, std::vector<Handler> handlers,
              Exec exec = Exec::Worker);
  void GET(std::string_view path, std::vector<Handler> h, Exec e = Exec::Worker) { handle("GET", path, std::move(h), e); }
  void POST(std::string_view path, std::vector<Handler> h, Exec e = Exec::Worker) { handle("POST", path, std::move(h), e); }
  void PATCH(std::string_view path, std::vector<Handler> h, Exec e = Exec::Worker) { handle("PATCH", path, std::move(h), e); }
  void PUT(std::string_view path, std::vector<Handler> h, Exec e = Exec::Worker) { handle("PUT", path, std::move(h), e); }
  void DELETE(std::string_view path, std::vector<Handler> h, Exec e = Exec::Worker) { handle("DELETE", path, std::move(h), e); }

  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::shared_ptr<std::vector<Handler>> middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
  Router* router_;
  std::string prefix_;
  std::shared_ptr<std::vector<Handler>> middleware_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware: runs for every request, matched or not. Install it
  // before registering routes.
  void use(Handler h);
  RouteGroup group(std::string_view prefix);
  RouteGroup root() { return group(""); }

  // Finds the route for a decoded path; static segments win over parameters.
  Match match(std::string_view method, std::string_view path) const;

  // Chain for requests that match no route: the global middleware; the
  // server answers 404 if none of them wrote an answer.
  const std::vector<Handler>& notFoundChain() const { return global_; }

  void add(std::string_view method, std::string pattern, std::vector<Handler> chain, Exec exec);

 private:
  struct Node;
  std::vector<Handler> global_;
  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace cocoon::http
