// What a typed operation returns to the JSON adapter: the result, already in
// its JSON form (null for an absent value, {} for an error that carries only
// its message), and the HTTP status. The adapter writes them unchanged.
#pragma once

#include <boost/json/value.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace tovane {

struct OpResult {
  boost::json::value result;  // null by default
  int status = 200;
  // When set, the adapter answers with the system's plain-text refusal
  // instead of JSON: `status`, this text and a line feed (http::Error). Used
  // for input the operation itself refuses ("invalid page"); `result` then
  // holds the same text for adapters that write JSON only.
  std::optional<std::string> plain_text = std::nullopt;
};

// Where an operation that answers later delivers its answer: called exactly
// once, on any thread, maybe before the operation returned. A refusal the
// operation raises (admission) travels as `fault`, with an empty result.
using OpCompletion = std::function<void(std::exception_ptr fault, OpResult result)>;

}  // namespace tovane
