// What a typed operation returns to the JSON adapter: the result, already in
// its JSON form (null for an absent value, {} for an error that carries only
// its message), and the HTTP status. The adapter writes them unchanged.
#pragma once

#include <boost/json/value.hpp>

namespace tovane::tools {

struct OpResult {
  boost::json::value result;  // null by default
  int status = 200;
};

}  // namespace tovane::tools
