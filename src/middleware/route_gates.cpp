/*
 * Wraps operation handlers in a method gate and reads a session from request headers alone.
 * OperationMethods takes ownership of the next handler and returns a closure; each call starts the
 * ServeOperation coroutine, which answers 405 itself or awaits that handler. SessionFromHeaders
 * stands apart and shares no state with the gate.
 */
#include "middleware/route_gates.hpp"

#include <memory>
#include <stdexcept>

#include "jwt/jwt.hpp"

namespace tovane::middleware {

namespace {

// `next` is taken by value so the coroutine frame keeps the handler alive while suspended; `w` and
// `r` are references and must outlive it.
boost::asio::awaitable<void> ServeOperation(std::shared_ptr<const http::Handler> next, http::ResponseWriter& w,
                                            http::Request& r) {
  const bool head = r.method == "HEAD";
  const bool get = r.method == "GET";
  // Set before the branch, so a GET that goes on to the operation carries the header too.
  if (head || get) w.Header().Set("Allow", std::string(kOperationMethods));
  if (head || (get && jwt::SessionOf(r.ctx))) {
    http::Error(w, "method not allowed", 405);
    co_return;
  }
  co_await (*next)(w, r);
}

}  // namespace

std::shared_ptr<jwt::JwtAdapter> SessionFromHeaders(const http::Request& r) {
  constexpr std::string_view kAuthorization = "Authorization", kBearer = "Bearer ";
  std::string token;
  // A cookie that is present decides alone: if it does not decode, the header is not tried.
  if (auto cookie = r.Cookie(kAuthorization)) {
    token = std::move(*cookie);
  } else if (r.method == "GET") {
    return nullptr;
  } else if (auto header = r.headers.Get(kAuthorization)) {
    token = std::move(*header);
    // Removes repeats as well: "Bearer Bearer x" becomes "x".
    for (auto pos = token.find(kBearer); pos != std::string::npos; pos = token.find(kBearer, pos))
      token.erase(pos, kBearer.size());
  } else {
    return nullptr;
  }
  auto claims = jwt::Decode(token);
  if (!claims) return nullptr;
  return std::make_shared<jwt::JwtAdapter>(std::move(*claims));
}

http::Handler OperationMethods(http::Handler next) {
  if (!next) throw std::invalid_argument("OperationMethods: next handler is empty");
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return [shared](http::ResponseWriter& w, http::Request& r) { return ServeOperation(shared, w, r); };
}

}  // namespace tovane::middleware
