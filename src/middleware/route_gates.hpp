// Checks the operation routes make before their operation runs.
//
// The method gate of the operation routes (ticket creation, the typed
// operations, the uploads): routes that act for a session and take their
// input in the body.
//
// HEAD asks for an answer without its body; answering it by running the
// operation would store a message nobody sees the answer to. HEAD is
// therefore answered 405 with `Allow` and never reaches the operation; so is
// GET once the request carries a session (a GET without one goes on: every
// operation refuses a request without a session itself, ticket creation with
// its own 405 "No session", and that answer carries `Allow` as well). Other
// methods pass unchanged. Stands innermost, after the session middleware, so
// the refusal carries the cross-origin headers and the refreshed token.
#pragma once

#include <memory>
#include <string_view>

#include "http/handler.hpp"
#include "jwt/jwt.hpp"

namespace tovane::middleware {

inline constexpr std::string_view kOperationMethods = "POST, PUT, OPTIONS";

http::Handler OperationMethods(http::Handler next);

// The session that MiddlewareJwt will accept for this request, read from
// its headers alone by the same rules (the cookie "Authorization"; for a
// method other than GET, else the header "Authorization" without "Bearer ");
// null when it will refuse the request or go on without a session. Lets the
// upload routes refuse a body before reading it. Does not log.
std::shared_ptr<jwt::JwtAdapter> SessionFromHeaders(const http::Request& r);

}  // namespace tovane::middleware
