// GoogleMock matchers for Result<T> and Status, so a test states what it
// expects of a call in one line and a failure prints the error it got:
//   EXPECT_THAT(store.Put(...), IsOk());
//   EXPECT_THAT(store.Get(id), ErrorIs(ErrorKind::kNotFound));
//   EXPECT_THAT(store.Count(), IsOkAndHolds(3));
//   ASSERT_OK_AND_ASSIGN(auto ticket, store.Create(...));
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.hpp"

namespace tovane {

inline const char* KindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::kGeneric:
      return "generic";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kInvalidArgument:
      return "invalid argument";
    case ErrorKind::kCanceled:
      return "canceled";
    case ErrorKind::kUnavailable:
      return "unavailable";
    case ErrorKind::kForbidden:
      return "forbidden";
    case ErrorKind::kUnauthenticated:
      return "unauthenticated";
    case ErrorKind::kFailedPrecondition:
      return "failed precondition";
  }
  return "unknown";
}

// Printed by GoogleTest wherever a Result or an Error appears in a failure.
inline void PrintTo(const Error& e, std::ostream* os) { *os << "error (" << KindName(e.kind) << "): " << e.message; }
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.ok()) {
    *os << "ok";
    if constexpr (!std::is_void_v<T>) *os << ": " << ::testing::PrintToString(*r);
  } else {
    PrintTo(r.error(), os);
  }
}

namespace testing_support {

template <class R>
const Error* ErrorOf(const R& r) {
  return r.ok() ? nullptr : &r.error();
}

// The value of a call that must succeed, for set-up steps inside helpers and
// threads where ASSERT_* cannot return: an error throws (the test fails with
// its message).
template <class T>
T Take(Result<T> r) {
  if (!r.ok()) throw std::runtime_error("unexpected error: " + r.error().message);
  return std::move(r).value();
}

}  // namespace testing_support

MATCHER(IsOk, "is ok") {
  if (arg.ok()) return true;
  *result_listener << "failed with " << ::testing::PrintToString(arg.error());
  return false;
}

// An error of the kind given; with a second argument, a matcher of its message.
MATCHER_P(ErrorIs, kind, std::string("fails with an error of kind ") + KindName(kind)) {
  if (arg.ok()) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error().kind == kind) return true;
  *result_listener << "failed with " << ::testing::PrintToString(arg.error());
  return false;
}

MATCHER_P2(ErrorIs, kind, message_matcher,
           std::string("fails with an error of kind ") + KindName(kind) + " whose message " +
               ::testing::DescribeMatcher<std::string>(message_matcher)) {
  if (arg.ok()) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error().kind != kind) {
    *result_listener << "failed with " << ::testing::PrintToString(arg.error());
    return false;
  }
  return ::testing::ExplainMatchResult(message_matcher, arg.error().message, result_listener);
}

MATCHER_P(IsOkAndHolds, value_matcher,
          std::string("is ok and holds a value that ") +
              ::testing::DescribeMatcher<typename std::decay_t<arg_type>::value_type>(value_matcher)) {
  if (!arg.ok()) {
    *result_listener << "failed with " << ::testing::PrintToString(arg.error());
    return false;
  }
  return ::testing::ExplainMatchResult(value_matcher, *arg, result_listener);
}

}  // namespace tovane

#define TOVANE_CONCAT_INNER_(a, b) a##b
#define TOVANE_CONCAT_(a, b) TOVANE_CONCAT_INNER_(a, b)
// Declares `lhs` from the value of a Result, or fails the test with its error.
#define ASSERT_OK_AND_ASSIGN(lhs, expr) ASSERT_OK_AND_ASSIGN_IMPL_(TOVANE_CONCAT_(tovane_result_, __LINE__), lhs, expr)
#define ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  ASSERT_THAT(tmp, ::tovane::IsOk());              \
  lhs = std::move(*tmp)
