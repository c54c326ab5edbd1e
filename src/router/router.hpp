// The router: the HTTP server's only handler. It cleans up the request path
// (301 to the clean form), matches the exact path for any method (404
// "404 page not found" otherwise) and runs the route's handler wrapped in the
// installed middleware, the first installed outermost.
//
// Build a Router before the server starts: construct it from route maps,
// Use() the middleware in order, then take AsHandler(). AsHandler() wraps
// every route once and returns a handler that owns that snapshot, so later
// Use() calls do not change handlers already taken and the handler may
// outlive the Router. The returned handler is read-only while serving and
// safe for any number of concurrent requests. A Router itself is not safe
// to change from several threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "http/handler.hpp"

namespace tovane::router {

// Paths and their handlers, in the order they were added.
using RouteMap = std::vector<std::pair<std::string, http::Handler>>;

class Router {
 public:
  // Registers every entry of every map, for every method. When a path occurs
  // more than once, the first registration serves it. An empty handler is a
  // programming error (std::invalid_argument).
  explicit Router(std::vector<RouteMap> maps);

  // Appends a middleware; the first one installed runs first.
  void Use(http::Middleware middleware);

  // The serving handler over the routes and middleware installed so far.
  http::Handler AsHandler() const;

 private:
  RouteMap routes_;
  std::vector<http::Middleware> middleware_;
};

template <class... Maps>
Router NewRouter(Maps... maps) {
  return Router(std::vector<RouteMap>{std::move(maps)...});
}

}  // namespace tovane::router
