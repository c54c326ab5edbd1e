// Event records of the assembly.
#pragma once

#include <boost/describe.hpp>
#include <string_view>

#include "core/result.hpp"

namespace tovane::app {

struct InfoSvcStarted {
  static constexpr std::string_view kComponent = "tovane/app";
};
BOOST_DESCRIBE_STRUCT(InfoSvcStarted, (), ())

struct ErrorCanNotServe {
  static constexpr std::string_view kComponent = "tovane/app";
  Error Err;
};
BOOST_DESCRIBE_STRUCT(ErrorCanNotServe, (), (Err))

}  // namespace tovane::app
