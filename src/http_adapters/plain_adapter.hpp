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
#include <memory>

#include "core/work_pool.hpp"
#include "http/handler.hpp"

namespace tovane::http_adapters {

http::Handler PlainHandler(WorkPool& pool, std::function<void(http::ResponseWriter&, http::Request&)> fn);

// A handler that answers later instead of blocking: `fn` starts on the
// request's own I/O thread with a buffered response (headers as above) and
// calls `done` exactly once, from any thread, when the response is written;
// the request continues on its I/O thread and copies the response as above.
// `fn` reads the request before it returns; it must not block.
using AsyncPlainFn =
    std::function<void(const std::shared_ptr<http::ResponseWriter>&, http::Request&, std::function<void()> done)>;
http::Handler AsyncPlainHandler(AsyncPlainFn fn);

}  // namespace tovane::http_adapters
