#include "middleware/cors.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <stdexcept>

namespace tovane::middleware {

namespace {

boost::asio::awaitable<void> ServeCrossOrigin(std::shared_ptr<const http::Handler> next, http::ResponseWriter& w,
                                              http::Request& r) {
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Allow-Headers", "*");
  h.Set("Access-Control-Expose-Headers", "*");
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    co_return;
  }
  co_await (*next)(w, r);
}

}  // namespace

http::Middleware CrossOrigin() {
  return [](http::Handler next) -> http::Handler {
    if (!next) throw std::invalid_argument("CrossOrigin: next handler is empty");
    auto shared = std::make_shared<const http::Handler>(std::move(next));
    return [shared](http::ResponseWriter& w, http::Request& r) { return ServeCrossOrigin(shared, w, r); };
  };
}

}  // namespace tovane::middleware
