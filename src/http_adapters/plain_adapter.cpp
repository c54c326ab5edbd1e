#include "http_adapters/plain_adapter.hpp"

#include <exception>
#include <memory>

#include "http/blocking.hpp"
#include "http/buffered_response.hpp"

namespace tovane::http_adapters {

namespace {

using PlainFn = std::function<void(http::ResponseWriter&, http::Request&)>;

// Copies what the blocking handler wrote to the request's writer.
void CopyResponse(const http::BufferedResponse& from, http::ResponseWriter& to) {
  to.Header() = from.SentHeaders();
  if (!from.StatusSent()) return;
  to.WriteHeader(from.StatusCode());
  if (!from.Body().empty()) (void)to.Write(from.Body());  // a client that has gone is not the handler's fault
}

boost::asio::awaitable<void> ServePlain(WorkPool& pool, std::shared_ptr<const PlainFn> fn, http::ResponseWriter& w,
                                        http::Request& req) {
  auto buffered = std::make_shared<http::BufferedResponse>();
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
  std::exception_ptr fault =
      co_await http::AwaitCompletion<std::exception_ptr>([&](std::function<void(std::exception_ptr)> answer) {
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
  auto shared = std::make_shared<const PlainFn>(std::move(fn));
  return [&pool, shared](http::ResponseWriter& w, http::Request& req) { return ServePlain(pool, shared, w, req); };
}

}  // namespace tovane::http_adapters
