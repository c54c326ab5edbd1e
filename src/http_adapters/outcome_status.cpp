/*
 * Maps an outcome to its status through a switch without a default, so a compiler can warn about
 * an unhandled enumerator; kBadInput and kRejected both give 400.
 */
#include "http_adapters/outcome_status.hpp"

namespace tovane::http_adapters {

int HttpStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return 200;
    case Outcome::kBadInput:
      return 400;
    case Outcome::kRejected:
      return 400;
    case Outcome::kNoSession:
      return 405;
    case Outcome::kForbidden:
      return 403;
    case Outcome::kNotFound:
      return 404;
    case Outcome::kTooLarge:
      return 413;
    case Outcome::kStoreFailure:
      return 500;
  }
  return 500;  // not an Outcome value
}

}  // namespace tovane::http_adapters
