/*
 * Serves requests from a path table that is frozen when the handler is taken. AsHandler wraps the
 * first handler registered for each path in the middleware and stores the result in a shared
 * table. Serve then redirects an unclean path or looks the path up exactly. Middleware runs only
 * for a matched route; redirects and 404s bypass it.
 */
#include "router/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "router/path_clean.hpp"

namespace tovane::router {

namespace {

using RouteTable = std::unordered_map<std::string, http::Handler>;

// The table is passed by value so that the coroutine frame shares ownership of it while a route's
// handler is suspended.
boost::asio::awaitable<void> Serve(std::shared_ptr<const RouteTable> table, http::ResponseWriter& w, http::Request& r) {
  if (std::string clean = CleanPath(r.path); clean != r.path) {
    std::string location = EscapeLocationPath(clean);
    if (!r.raw_query.empty()) location.append("?").append(EscapeLocationQuery(r.raw_query));
    w.Header().Set("Location", std::move(location));
    w.WriteHeader(301);
    co_return;
  }
  auto route = table->find(r.path);
  if (route == table->end()) {
    http::Error(w, "404 page not found", 404);
    co_return;
  }
  co_await route->second(w, r);
}

}  // namespace

Router::Router(std::vector<RouteMap> maps) {
  for (auto& map : maps) {
    for (auto& [path, handler] : map) {
      if (!handler) throw std::invalid_argument("router: empty handler for " + path);
      routes_.emplace_back(std::move(path), std::move(handler));
    }
  }
}

void Router::Use(http::Middleware middleware) {
  if (!middleware) throw std::invalid_argument("router: empty middleware");
  middleware_.push_back(std::move(middleware));
}

http::Handler Router::AsHandler() const {
  auto table = std::make_shared<RouteTable>();
  for (const auto& [path, handler] : routes_) {
    if (table->contains(path)) continue;
    http::Handler chain = handler;
    // Wrapping from last to first puts the first installed outermost: with A then B installed, the
    // chain is A(B(handler)).
    for (auto mw = middleware_.rbegin(); mw != middleware_.rend(); ++mw) {
      chain = (*mw)(std::move(chain));
      if (!chain) throw std::invalid_argument("router: a middleware returned an empty handler");
    }
    table->emplace(path, std::move(chain));
  }
  std::shared_ptr<const RouteTable> shared = std::move(table);
  return [shared](http::ResponseWriter& w, http::Request& r) { return Serve(shared, w, r); };
}

}  // namespace tovane::router
