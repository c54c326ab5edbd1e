// The access log and the request metrics: the outermost wrapper of the
// server's handler, so it sees every request, also those the router answers
// itself (404, 301) and cross-origin preflights.
//
// For each request it records, once the handler is done, the counter
// tovane_http_requests_total{route,status} and the histogram
// tovane_http_request_seconds{route}; `route` is the request's path when it is
// one of the known routes, else "other", so that clients cannot make new
// series. With `lines` set (the production preset) it also writes one
// InfoHttpAccess entry per request: method, path, status, body bytes sent,
// duration and client address. Never the query, a header or a cookie, so no
// token reaches the log. The development preset keeps its request line
// (MiddlewareLogger's DebugHttpRequest) and gets no second one.
#pragma once

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "eventlog/logger.hpp"
#include "http/handler.hpp"

namespace tovane::middleware {

struct AccessLogOptions {
  eventlog::Logger logger;
  bool lines = false;
  std::vector<std::string> routes;  // the paths the router serves
  // What a request's duration is measured on; must outlive the handler.
  const Clock* clock = &Clock::System();
};

http::Handler AccessLog(http::Handler next, AccessLogOptions options);

}  // namespace tovane::middleware
