// What an operation of the support service answers: what happened (an
// Outcome), and for the typed operations the result in its JSON form (null
// for an absent value, {} for an error that carries only its message). The
// service says nothing about HTTP: the adapters choose the status for each
// outcome, in one table (http_adapters/outcome_status.hpp).
#pragma once

#include <boost/json/value.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace tovane {

// What became of an operation. Admission refusals are not among them: they
// are raised (profile::Unauthenticated / profile::Forbidden).
enum class Outcome {
  kOk,            // done; the result is the answer
  kBadInput,      // the input is refused before any store call
  kRejected,      // the store refused the change (unknown ticket, bad value)
  kNoSession,     // the caller holds no session where one is needed
  kForbidden,     // the caller may not see this object
  kNotFound,      // no such object
  kTooLarge,      // the input exceeds a configured size
  kStoreFailure,  // a store call failed
};

struct OpResult {
  boost::json::value result;  // null by default
  Outcome outcome = Outcome::kOk;
  // When set, the adapter answers with the system's plain-text refusal
  // instead of JSON: the outcome's status, this text and a line feed. Used
  // for input the operation itself refuses ("invalid page"); `result` then
  // holds the same text for adapters that write JSON only.
  std::optional<std::string> plain_text = std::nullopt;
};

// What a plain operation (ticket creation, the uploads) answers: its outcome
// and the body text, written as it is with no content type of its own, or,
// when `refusal` is set, as the system's plain-text refusal (the text and a
// line feed).
struct TextResult {
  Outcome outcome = Outcome::kOk;
  std::string text;
  bool refusal = false;
};

// Where a plain operation that answers later delivers its answer: called
// exactly once, on any thread.
using TextCompletion = std::function<void(TextResult result)>;

// Where an operation that answers later delivers its answer: called exactly
// once, on any thread, maybe before the operation returned. A refusal the
// operation raises (admission) travels as `fault`, with an empty result.
using OpCompletion = std::function<void(std::exception_ptr fault, OpResult result)>;

}  // namespace tovane
