// The two refusal kinds of the profile library. Caller admission raises them
// as exceptions; the recovery middleware answers 403 "forbidden" and 401
// "unauthenticated". As error values they carry ErrorKind::kForbidden and
// ErrorKind::kUnauthenticated.
#pragma once

#include <exception>
#include <stdexcept>

#include "core/result.hpp"

namespace tovane::profile {

class Forbidden : public std::runtime_error {
 public:
  Forbidden() : std::runtime_error("forbidden") {}
};

class Unauthenticated : public std::runtime_error {
 public:
  Unauthenticated() : std::runtime_error("unauthenticated") {}
};

inline bool IsForbidden(const std::exception& e) { return dynamic_cast<const Forbidden*>(&e) != nullptr; }
inline bool IsUnauthenticated(const std::exception& e) { return dynamic_cast<const Unauthenticated*>(&e) != nullptr; }
inline bool IsForbidden(const Error& e) { return e.Is(ErrorKind::kForbidden); }
inline bool IsUnauthenticated(const Error& e) { return e.Is(ErrorKind::kUnauthenticated); }

}  // namespace tovane::profile
