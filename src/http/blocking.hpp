// RunBlocking: runs a blocking function (SQLite, libmongoc, libcurl, disk) on
// the work pool and resumes the awaiting coroutine on its own executor, so the
// server's I/O threads never block. What the function returns is the result
// of the co_await; what it throws is rethrown in the coroutine, where the
// recovery middleware can answer it.
//
// The function's result and exception live in shared state, so a coroutine
// that is destroyed while the work runs (server torn down) leaves no dangling
// write behind; the function itself must not outlive what it refers to, which
// is why the work pool is stopped before the objects its tasks use go away.
// Safe from any number of coroutines at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/work_pool.hpp"

namespace tovane::http {

namespace detail {
// Calls `start` with a `resume` that something calls exactly once, from any
// thread (or from inside `start`); the awaiting coroutine then continues on
// its own executor.
boost::asio::awaitable<void> AwaitResume(std::function<void(std::function<void()> resume)> start);

// Runs `task` on `pool` and completes on the awaiting coroutine's executor.
// Throws std::runtime_error("work pool is stopped") when the pool refuses it.
boost::asio::awaitable<void> RunOnPool(WorkPool& pool, std::function<void()> task);

template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr fault;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr fault;
};
}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(WorkPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto out = std::make_shared<detail::BlockingOutcome<R>>();
  auto call = std::make_shared<F>(std::move(fn));  // shared: F may be move-only
  co_await detail::RunOnPool(pool, [out, call] {
    try {
      if constexpr (std::is_void_v<R>) {
        (*call)();
      } else {
        out->value.emplace((*call)());
      }
    } catch (...) {
      out->fault = std::current_exception();
    }
  });
  if (out->fault) std::rethrow_exception(out->fault);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

// Awaits an operation that answers through a callback instead of blocking a
// thread: `start` runs at once on the awaiting coroutine's thread and hands
// `answer` on to whoever answers; `answer` must be called exactly once, from
// any thread, and the coroutine continues on its own executor with that
// value. Nothing waits on a condition variable and no pool thread is held.
// An answer given before `start` returns (a cached one, a refusal) goes on
// at once, without suspending the coroutine.
template <class T>
boost::asio::awaitable<T> AwaitCompletion(std::function<void(std::function<void(T)> answer)> start) {
  struct Slot {
    std::mutex mu;
    std::optional<T> value;
    std::function<void()> resume;  // set once the coroutine waits
    bool dropped = false;          // `answer` is gone without having been called
  };
  // Owned by `answer` (and its copies) alone: dropped unanswered, it lets go
  // of the waiting coroutine, which the slot must not keep alive.
  struct Answerer {
    explicit Answerer(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Answerer(const Answerer&) = delete;
    Answerer& operator=(const Answerer&) = delete;
    std::shared_ptr<Slot> slot;
    ~Answerer() {
      std::function<void()> resume;
      {
        std::lock_guard lk(slot->mu);
        if (slot->value) return;
        slot->dropped = true;
        resume = std::move(slot->resume);
      }
    }
  };
  auto slot = std::make_shared<Slot>();
  start([answerer = std::make_shared<Answerer>(slot)](T value) {
    const auto& s = answerer->slot;
    std::function<void()> resume;
    {
      std::lock_guard lk(s->mu);
      s->value.emplace(std::move(value));
      resume = std::move(s->resume);
    }
    if (resume) resume();  // posts the coroutine's continuation: ordered after the store above
  });
  bool answered = false;
  {
    std::lock_guard lk(slot->mu);
    answered = slot->value.has_value();
  }
  if (!answered) {
    co_await detail::AwaitResume([&slot](std::function<void()> resume) {
      std::unique_lock lk(slot->mu);
      if (slot->dropped) return;  // never answered: the coroutine ends with `resume`
      if (!slot->value) {
        slot->resume = std::move(resume);
        return;
      }
      lk.unlock();
      resume();  // answered while the coroutine was getting ready to wait
    });
  }
  co_return std::move(*slot->value);
}

}  // namespace tovane::http
