/*
 * Runs handlers against an in-memory response and copies the result to the request's writer once
 * they finish. The text handlers wrap an operation in a plain handler, which starts a coroutine
 * per request; that coroutine waits for the work pool or for a completion call, then copies. The
 * real writer is therefore touched only by the request's coroutine, never by the operation's
 * thread.
 */
#include "http_adapters/plain_adapter.hpp"

#include <exception>
#include <memory>

#include "http/blocking.hpp"
#include "http/buffered_response.hpp"
#include "http_adapters/outcome_status.hpp"

namespace tovane::http_adapters {

namespace {

using PlainFn = std::function<void(http::ResponseWriter&, http::Request&)>;

// Copies what the blocking handler wrote to the request's writer.
void CopyResponse(const http::BufferedResponse& from, http::ResponseWriter& to) {
  to.Header() = from.SentHeaders();
  // Headers are copied even without a status; stopping here leaves the status open for whoever
  // answers next.
  if (!from.StatusSent()) return;
  to.WriteHeader(from.StatusCode());
  if (!from.Body().empty()) (void)to.Write(from.Body());  // a client that has gone is not the handler's fault
}

boost::asio::awaitable<void> ServePlain(WorkPool& pool, std::shared_ptr<const PlainFn> fn, http::ResponseWriter& w,
                                        http::Request& req) {
  auto buffered = std::make_shared<http::BufferedResponse>();
  // CopyResponse replaces the header set whole, so headers set earlier survive only because the
  // buffer starts with them.
  buffered->Header() = w.Header();
  std::exception_ptr fault;
  try {
    co_await http::RunBlocking(pool, [fn, buffered, &req] { (*fn)(*buffered, req); });
  } catch (...) {
    fault = std::current_exception();
  }
  CopyResponse(*buffered, w);
  if (fault) std::rethrow_exception(fault);
}

boost::asio::awaitable<void> ServeAsyncPlain(std::shared_ptr<const AsyncPlainFn> fn, http::ResponseWriter& w,
                                             http::Request& req) {
  auto buffered = std::make_shared<http::BufferedResponse>();
  buffered->Header() = w.Header();
  // A null pointer means that the handler called its completion; otherwise it holds what `fn`
  // threw.
  std::exception_ptr fault =
      co_await http::AwaitCompletion<std::exception_ptr>([&](std::function<void(std::exception_ptr)> answer) {
        // Shared because both the completion and the catch below need the moved callback.
        auto once = std::make_shared<std::function<void(std::exception_ptr)>>(std::move(answer));
        try {
          (*fn)(buffered, req, [once] { (*once)(nullptr); });
        } catch (...) {  // raised before the write was handed on
          (*once)(std::current_exception());
        }
      });
  CopyResponse(*buffered, w);
  if (fault) std::rethrow_exception(fault);
}

}  // namespace

http::Handler AsyncPlainHandler(AsyncPlainFn fn) {
  auto shared = std::make_shared<const AsyncPlainFn>(std::move(fn));
  return [shared](http::ResponseWriter& w, http::Request& req) { return ServeAsyncPlain(shared, w, req); };
}

http::Handler PlainHandler(WorkPool& pool, PlainFn fn) {
  // Each request's coroutine holds its own reference to this one function object.
  auto shared = std::make_shared<const PlainFn>(std::move(fn));
  return [&pool, shared](http::ResponseWriter& w, http::Request& req) { return ServePlain(pool, shared, w, req); };
}

Status WriteText(http::ResponseWriter& w, const TextResult& r) {
  const int status = HttpStatus(r.outcome);
  // A refusal with kTooLarge, say, goes out as an error with 413 and returns Ok, so callers don't
  // report it.
  if (r.refusal) {
    http::Error(w, r.text, status);
    return Ok();
  }
  w.WriteHeader(status);
  return w.Write(r.text);
}

UploadForm UploadFormOf(const http::Request& req) {
  return UploadForm{req.form.get(), req.form_error, req.body_refused};
}

http::Handler TextHandler(WorkPool& pool, std::function<TextResult(const http::Request&)> op, NotWritten not_written) {
  return PlainHandler(
      pool, [op = std::move(op), not_written = std::move(not_written)](http::ResponseWriter& w, http::Request& req) {
        // `op` finishes before anything is written, so if it throws, the buffer has no status yet.
        if (Status st = WriteText(w, op(req)); !st) not_written(st.error());
      });
}

http::Handler AsyncTextHandler(std::function<void(const http::Request&, TextCompletion)> start,
                               NotWritten not_written) {
  return AsyncPlainHandler(
      [start = std::move(start), not_written = std::move(not_written)](const std::shared_ptr<http::ResponseWriter>& w,
                                                                       http::Request& req, std::function<void()> done) {
        // The captured `w` keeps the buffer alive until the answer comes. `done` must follow the
        // write, since it lets the coroutine copy the buffer.
        start(req, [w, not_written, done = std::move(done)](TextResult r) {
          if (Status st = WriteText(*w, r); !st) not_written(st.error());
          done();
        });
      });
}

}  // namespace tovane::http_adapters
