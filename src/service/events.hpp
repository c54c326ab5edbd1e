// Event records of the support service (component "tovane/service"), emitted
// through the service's "Service" logger.
#pragma once

#include <boost/describe.hpp>
#include <string_view>

#include "core/result.hpp"

namespace tovane::service {

inline constexpr std::string_view kServiceComponent = "tovane/service";

// Encoding an answer failed, or writing the answer body failed.
struct ErrorMarshal {
  static constexpr std::string_view kComponent = kServiceComponent;
  Error Err;
};
BOOST_DESCRIBE_STRUCT(ErrorMarshal, (), (Err))

}  // namespace tovane::service
