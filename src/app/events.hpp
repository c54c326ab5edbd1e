// Event records of the assembly.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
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

// The open-file limit the process raised its soft limit to (its hard limit),
// which caps the connections it can hold.
struct InfoOpenFileLimit {
  static constexpr std::string_view kComponent = "tovane/app";
  std::int64_t Before = 0;
  std::int64_t Soft = 0;
  std::int64_t Hard = 0;
};
BOOST_DESCRIBE_STRUCT(InfoOpenFileLimit, (), (Before, Soft, Hard))

}  // namespace tovane::app
