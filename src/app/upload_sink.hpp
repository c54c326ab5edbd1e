// The body sink of the upload routes: feeds the request body into the
// multipart parser as it arrives and hands the parsed form (or the parser's
// error text) to the handler. One per request.
#pragma once

#include <memory>

#include "http/server.hpp"

namespace tovane::app {

http::StreamBody MultipartBody(std::size_t max_bytes);

}  // namespace tovane::app
