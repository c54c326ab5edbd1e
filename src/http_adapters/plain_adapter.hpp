// PlainHandler: mounts a synchronous, blocking handler (ticket creation, the
// uploads) on a route. The handler runs on the work pool with a
// BufferedResponse that starts with the headers set so far (cross-origin,
// refreshed session); afterwards its headers, status and body are copied to
// the real writer. An exception from the handler is rethrown in the request's
// coroutine after what it wrote was copied, so the recovery middleware can
// still answer when no status was set.
//
// The request is lent to the handler for the duration of the call; the
// handler must not keep it. The returned handler is safe for concurrent
// requests if `fn` is. The work pool must outlive the handler.
#pragma once

#include <functional>

#include "core/work_pool.hpp"
#include "http/handler.hpp"

namespace tovane::http_adapters {

http::Handler PlainHandler(WorkPool& pool, std::function<void(http::ResponseWriter&, http::Request&)> fn);

}  // namespace tovane::http_adapters
