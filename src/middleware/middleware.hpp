// The request pipeline's middleware record and its five middleware.
//
// The assembly builds one Middleware before the server starts and installs its
// middleware on the router, outermost first: (cross-origin wrapper,)
// MiddlewareLogger, MiddlewareOriginAccess, MiddlewareRecovery, MiddlewareJwt,
// MiddlewareGetJwt. Each method copies what it needs from the record when it
// wraps a handler, so the returned handler does not refer to the record and
// may outlive it. The returned handlers share only read-only state and serve
// any number of requests at once from any thread.
//
// The session: MiddlewareJwt and MiddlewareGetJwt put the request's claims
// into the request context under jwt::kContextKey ("Authorization") as
// std::shared_ptr<jwt::JwtAdapter>; the claims belong to that request alone.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "eventlog/logger.hpp"
#include "http/handler.hpp"
#include "jwt/jwt.hpp"
#include "middleware/events.hpp"
#include "profile/layer.hpp"

namespace tovane::middleware {

// How long the browser keeps the session cookie after an accepted request.
inline constexpr std::int64_t kSessionCookieSeconds = 72 * 60 * 60;

struct Middleware {
  eventlog::Logger logger;  // where all middleware events go
  // Not used by any middleware; kept for the assembly (not owned, may be null).
  profile::LayerMongoDb* mongo = nullptr;
  // "*" allows every origin; otherwise a comma-separated list of exact origins
  // (blanks around entries ignored).
  std::string allowedOrigins;
  std::map<std::string, std::string> allowedRoles;  // not used by any middleware
  // The Domain attribute of the session cookie (a leading dot is dropped);
  // empty: the cookie carries no Domain attribute (host-only cookie).
  std::string cookieDomain;
  // The SameSite attribute added to the session cookie ("None", "Lax");
  // empty: none. "None" is for cross-origin sites over HTTPS, where the
  // cookie also carries Secure.
  std::string cookieSameSite;

  // Session from the cookie "Authorization" or the header "Authorization"
  // (with or without "Bearer "). Refuses with a bare 401 a non-GET request
  // without either and any bad token; refreshes an accepted token into the
  // response header and cookie before the handler runs. A GET without cookie
  // goes on without a session.
  http::Handler MiddlewareJwt(http::Handler next) const;
  // For GET requests: a valid query parameter "Authorization" becomes the
  // session (replacing one from the cookie); a missing or bad one changes
  // nothing. Never refuses, never writes to the response.
  http::Handler MiddlewareGetJwt(http::Handler next) const;
  // Emits DebugHttpRequest (the target with the query token masked) for every
  // request.
  http::Handler MiddlewareLogger(http::Handler next) const;
  // Lets through requests without an Origin header, every request when
  // allowedOrigins is "*", requests whose Origin equals a listed origin and
  // requests from the server's own origin (Origin "http(s)://" + Host, as the
  // pages under /app/ send); others get ErrorOriginAccess and 403
  // "forbidden origin".
  http::Handler MiddlewareOriginAccess(http::Handler next) const;
  // Answers any exception raised further in (see recFn) and emits
  // ErrorPanicInHttpHandler; the exception goes no further.
  http::Handler MiddlewareRecovery(http::Handler next) const;
};

// Refreshes the claims (LastSeen = Timestamp()), signs them and writes the
// token to the response: header "Authorization" and the session cookie
// "Authorization=<token>; Path=/; Domain=<cookieDomain>; Expires=<now + 72 h>;
// HttpOnly; Secure". A signing failure emits ErrorJwtEncode and is returned;
// nothing is written then.
Status setJwtHeader(jwt::JwtAdapter& claims, http::ResponseWriter& w, const eventlog::Logger& logger,
                    std::string_view cookieDomain);

// The answer to a caught fault: (status, message).
//   profile::Forbidden (or an Error of kind kForbidden)             -> 403 "forbidden"
//   profile::Unauthenticated (or an Error of kind kUnauthenticated) -> 401 "unauthenticated"
//   any other std::exception or thrown tovane::Error                 -> 500 its message
//   a thrown text (std::string, const char*)                         -> 500 the text
//   anything else                                                    -> 500 "unknown fault"
std::pair<int, std::string> recFn(std::exception_ptr fault);

namespace detail {
// How MiddlewareJwt refreshes an accepted session; setJwtHeader in service.
using SessionRefresher = Status (*)(jwt::JwtAdapter& claims, http::ResponseWriter& w, const eventlog::Logger& logger,
                                    std::string_view cookieDomain);
// MiddlewareJwt with another refresher (lets tests reach the signing-failure
// path, which a valid key never takes).
http::Handler SessionMiddleware(const Middleware& m, http::Handler next, SessionRefresher refresh);
}  // namespace detail

// The session claims that the middleware put into `ctx`, or null.
using jwt::SessionOf;

}  // namespace tovane::middleware
