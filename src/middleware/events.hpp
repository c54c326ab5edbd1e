// Event records of the request pipeline's middleware (component
// "tovane/middleware"). Plain values; emitted through Middleware::logger.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tovane::middleware {

inline constexpr std::string_view kComponent = "tovane/middleware";

// A request was refused with 401 by the session middleware.
struct ErrorJwtAccess {
  static constexpr std::string_view kComponent = middleware::kComponent;
  static constexpr bool kExpected = true;  // a refusal: no stack trace
  Error Err;
};
BOOST_DESCRIBE_STRUCT(ErrorJwtAccess, (), (Err))

// The refreshed session token could not be signed (an ErrorJwtAccess follows).
struct ErrorJwtEncode {
  static constexpr std::string_view kComponent = middleware::kComponent;
  Error Err;
};
BOOST_DESCRIBE_STRUCT(ErrorJwtEncode, (), (Err))

// Every request that reaches the logging middleware. Url is the request target
// with the value of the query parameter Authorization masked.
struct DebugHttpRequest {
  static constexpr std::string_view kComponent = middleware::kComponent;
  std::string Url;
};
BOOST_DESCRIBE_STRUCT(DebugHttpRequest, (), (Url))

// A request from an origin that is not in the allowed list.
struct ErrorOriginAccess {
  static constexpr std::string_view kComponent = middleware::kComponent;
  static constexpr bool kExpected = true;  // a refusal: no stack trace
  std::string Origin;
  std::string Url;
};
BOOST_DESCRIBE_STRUCT(ErrorOriginAccess, (), (Origin, Url))

// A fault raised inside the pipeline has been answered with Code and Message.
// Recovered is the text form of the fault.
struct ErrorPanicInHttpHandler {
  static constexpr std::string_view kComponent = middleware::kComponent;
  int Code = 0;
  std::string Message;
  std::string Recovered;
  // Admission refusals (401, 403) are answers, not faults.
  bool Expected() const { return Code < 500; }
};
BOOST_DESCRIBE_STRUCT(ErrorPanicInHttpHandler, (), (Code, Message, Recovered))

// One answered request, in the production preset's access log. Seconds runs
// from the request reaching the server's handler to the handler's end.
struct InfoHttpAccess {
  static constexpr std::string_view kComponent = middleware::kComponent;
  static constexpr bool kEveryEntry = true;  // an access log keeps every request
  std::string Method;
  std::string Path;
  int Status = 0;
  std::int64_t Bytes = 0;
  double Seconds = 0;
  std::string Client;
};
BOOST_DESCRIBE_STRUCT(InfoHttpAccess, (), (Method, Path, Status, Bytes, Seconds, Client))

// Writing the answer to a fault failed.
struct ErrorWritingPanicResponse {
  static constexpr std::string_view kComponent = middleware::kComponent;
  Error Err;
};
BOOST_DESCRIBE_STRUCT(ErrorWritingPanicResponse, (), (Err))

}  // namespace tovane::middleware
