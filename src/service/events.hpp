// Event records of the support service (component "tovane/service"), emitted
// through the service's "Service" logger.
#pragma once

#include <boost/describe.hpp>
#include <string_view>

#include "core/result.hpp"

namespace tovane::service {

inline constexpr std::string_view kServiceComponent = "tovane/service";

// Closing the request body failed. The server hands ticket creation its body
// already read into memory, so nothing is left to close there; the record is
// kept for handlers that read from a stream.
struct ErrorClose {
  static constexpr std::string_view kComponent = kServiceComponent;
  Error Err;
};
BOOST_DESCRIBE_STRUCT(ErrorClose, (), (Err))

// Encoding an answer failed, or writing the answer body failed.
struct ErrorMarshal {
  static constexpr std::string_view kComponent = kServiceComponent;
  Error Err;
};
BOOST_DESCRIBE_STRUCT(ErrorMarshal, (), (Err))

}  // namespace tovane::service
