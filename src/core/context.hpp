// Request and task contexts: cancellation, an optional deadline and a chain of
// keyed values, in the manner the whole system passes them down to the stores.
//
// A Context is a cheap handle (shared ownership of an immutable node); copies
// refer to the same cancellation state. Cancelling a context cancels every
// context derived from it. All operations are safe from any number of threads.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovane {

class Context;

namespace detail {
struct CancelState;
}

// Unregisters a cancellation callback when destroyed (or on Reset()).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::CancelState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends and holds no values.
  static Context Background();

  // A child that ends when this one ends or when Cancel() is called on it.
  Context WithCancel() const;
  // A child that also ends at `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  // A child that carries `value` under the text key `key` and shares this
  // context's cancellation.
  Context WithValue(std::string key, std::any value) const;

  // This context's cancellation and deadline without its values: the
  // context up the chain that owns the cancellation state this one shares
  // (Background() when it never ends). It allocates nothing; holding it
  // keeps only that context and its ancestors alive, not the value nodes
  // (and what they hold) between them and this one. Something long-lived
  // that needs no values, a stream after its start, keeps this.
  Context Cancellation() const;

  // Ends this context (and its children). Idempotent.
  void Cancel() const;
  bool Done() const;
  // Blocks until the context ends or `timeout` passes; true if it ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;
  std::optional<Clock::time_point> Deadline() const;

  // Calls `fn` once when the context ends (at once, on this thread, when it
  // already has). `fn` runs on the cancelling thread and must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // The nearest value stored under `key`, or nullptr.
  const std::any* Value(const std::string& key) const;
  template <class T>
  const T* ValueAs(const std::string& key) const {
    const std::any* a = Value(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

 private:
  struct Node;
  // The node that owns `node`'s cancellation state (a value node shares its
  // parent's, up to the cancel node that made it).
  static const std::shared_ptr<const Node>& OwnerOf(const std::shared_ptr<const Node>& node);
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace tovane
