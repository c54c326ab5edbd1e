// The cross-origin wrapper, the outermost middleware of every route. It sets
// Access-Control-Allow-Origin "*", Access-Control-Allow-Credentials "true",
// Access-Control-Allow-Headers "*" and Access-Control-Expose-Headers "*" on
// every response it sees, answers a request whose method is exactly "OPTIONS"
// itself (200, empty body) and passes every other request on. Stateless; the
// handlers it returns are safe from any thread.
#pragma once

#include "http/handler.hpp"

namespace tovane::middleware {

http::Middleware CrossOrigin();

}  // namespace tovane::middleware
