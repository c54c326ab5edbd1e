// Errors as values: every fallible operation of Tovane returns Result<T>.
// An Error carries a kind (for callers that branch on it) and the message that
// reaches logs and diagnostic lines. Plain values, safe to copy between threads.
#pragma once

#include <cassert>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace tovane {

enum class ErrorKind {
  kGeneric,
  kNotFound,         // the store holds no such document
  kInvalidArgument,  // the caller's input cannot be used
  kCanceled,         // the context ended
  kUnavailable,      // a peer or service cannot be reached
  kForbidden,
  kUnauthenticated,
  kFailedPrecondition,  // the deployment cannot serve the system as set up (a start stops)
};

struct Error {
  ErrorKind kind = ErrorKind::kGeneric;
  std::string message;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

  const std::string& Message() const { return message; }
  bool Is(ErrorKind k) const { return kind == k; }
};

// The message of a missing document, kept as the store's callers know it.
inline constexpr const char* kNoDocuments = "mongo: no documents in result";
inline Error NotFoundError() { return Error(ErrorKind::kNotFound, kNoDocuments); }

// Thrown by Result::value() on an error: a programming error of the caller.
class BadResultAccess : public std::logic_error {
 public:
  explicit BadResultAccess(const Error& e) : std::logic_error("bad result access: " + e.message) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok()) throw BadResultAccess(std::get<1>(v_));
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) throw BadResultAccess(std::get<1>(v_));
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) throw BadResultAccess(std::get<1>(v_));
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {
    if (!ok_) throw BadResultAccess(err_);
  }
  const Error& error() const {
    assert(!ok_);
    return err_;
  }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace tovane
