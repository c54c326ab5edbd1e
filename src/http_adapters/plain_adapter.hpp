// PlainHandler: mounts a synchronous, blocking handler on a route (the plain
// operations of the service go through TextHandler below, which uses it).
// The handler runs on the work pool with a BufferedResponse that starts with
// the headers set so far (cross-origin, refreshed session); afterwards its
// headers, status and body are copied to the real writer. An exception from the handler is rethrown in the request's
// coroutine after what it wrote was copied, so the recovery middleware can
// still answer when no status was set.
//
// The request is lent to the handler for the duration of the call; the
// handler must not keep it. The returned handler is safe for concurrent
// requests if `fn` is. The work pool must outlive the handler.
#pragma once

#include <functional>
#include <memory>

#include "core/form.hpp"
#include "core/op_result.hpp"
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

// ---- Plain operations of the service (creation, uploads) ----
//
// They take plain inputs and answer a TextResult; these turn the request
// into those inputs and write the answer: a refusal as the plain-text
// refusal (http::Error), anything else as the outcome's status (HttpStatus)
// and the text, with no content type of its own. An answer that cannot be
// written is handed to `not_written` (the service reports it).

// Writes `r` to `w`; the write's status (a refusal's write is not checked).
Status WriteText(http::ResponseWriter& w, const TextResult& r);

// The request's upload form as the service reads it; borrows `req.form`.
UploadForm UploadFormOf(const http::Request& req);

using NotWritten = std::function<void(const Error&)>;

// `op` runs on the work pool (PlainHandler); the request is lent to it for
// the call.
http::Handler TextHandler(WorkPool& pool, std::function<TextResult(const http::Request&)> op, NotWritten not_written);

// `start` runs on the request's own I/O thread, must not block and reads
// the request before it returns; its answer comes through the completion
// from any thread (AsyncPlainHandler).
http::Handler AsyncTextHandler(std::function<void(const http::Request&, TextCompletion)> start, NotWritten not_written);

}  // namespace tovane::http_adapters
