// Handlers and middleware of the request pipeline. Every request runs as a
// coroutine on the server's I/O threads; a handler must not block: blocking
// work goes to the work pool (http/blocking.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "http/plain.hpp"

namespace tovane::http {

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;
// A middleware takes the next handler and returns the wrapping handler.
using Middleware = std::function<Handler(Handler)>;

}  // namespace tovane::http
