// The HTTP status of each outcome of the support service: the one place where
// what happened becomes a status code. Every adapter that answers for the
// service (JSON, plain, the file route) uses it.
#pragma once

#include "core/op_result.hpp"

namespace tovane::http_adapters {

int HttpStatus(Outcome outcome);

}  // namespace tovane::http_adapters
