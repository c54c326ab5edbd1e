// The queue between an event stream's producer tasks and the event-stream
// adapter that writes it to the client.
//
// Values: a nothing-value (skipped), an error text (written, then the stream
// ends), or a record already encoded as JSON (shared bytes, so one change is
// encoded once for every stream). The queue is bounded: Send() waits for room
// (a replay producer is slowed by its client), TrySend() queues only when
// there is room, Offer() never waits and closes the queue when it is full (a
// live client that fell too far behind is ended; its browser reconnects and
// the conversation replays).
//
// Only the adapter closes the queue; after Close() every pending and later
// send fails at once. Any number of producers; one reader. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/context.hpp"

namespace tovane {

struct Nothing {};
struct StreamError {
  std::string message;
};
using SharedJson = std::shared_ptr<const std::string>;
using StreamValue = std::variant<Nothing, StreamError, SharedJson>;

inline StreamValue JsonValue(std::string json) { return std::make_shared<const std::string>(std::move(json)); }

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = 256) : capacity_(capacity ? capacity : 1) {}

  // Waits while the queue is full; false when the queue closed or ctx ended.
  bool Send(const Context& ctx, StreamValue v) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::function<void()> notify;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || ctx.Done() || items_.size() < capacity_; });
      if (closed_ || ctx.Done()) return false;
      items_.push_back(std::move(v));
      cv_.notify_all();  // a blocked Receive
      notify = notify_;
    }
    if (notify) notify();
    return true;
  }

  // Never waits and never closes: queues the value when there is room.
  // False when the queue is full or closed.
  bool TrySend(StreamValue v) {
    std::function<void()> notify;
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      cv_.notify_all();
      notify = notify_;
    }
    if (notify) notify();
    return true;
  }

  // Never waits. When the queue is full it closes as overflowed. False when
  // the value was not queued.
  bool Offer(StreamValue v) {
    std::function<void()> notify;
    bool ok = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        overflowed_ = true;
        closed_ = true;
        cv_.notify_all();
      } else {
        items_.push_back(std::move(v));
        cv_.notify_all();  // a blocked Receive
        ok = true;
      }
      notify = notify_;
    }
    if (notify) notify();
    return ok;
  }

  // The next value, if one is queued. Values queued before an overflow are
  // still handed out; check Closed() once this returns nullopt.
  std::optional<StreamValue> TryReceive() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    StreamValue v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Blocking receive for readers on a plain thread (tests, tools).
  std::optional<StreamValue> Receive(const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || ctx.Done() || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    StreamValue v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  void Close() {
    std::function<void()> notify;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
      notify = notify_;
    }
    if (notify) notify();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool Overflowed() const {
    std::lock_guard lk(mu_);
    return overflowed_;
  }

  // The reader's wake-up, called outside the lock after a value is queued or
  // the queue closes. Set it before the producers start.
  void SetNotify(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    notify_ = std::move(fn);
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StreamValue> items_;
  bool closed_ = false;
  bool overflowed_ = false;
  std::function<void()> notify_;
};

using EventQueuePtr = std::shared_ptr<EventQueue>;

}  // namespace tovane

namespace tovane {
// The source of an event stream: called on the request's task with the
// request context (session under "Authorization", the ticket under "url");
// returns the queue at once, or nullptr to refuse the client.
using DataEmitter = std::function<EventQueuePtr(const Context&)>;
inline constexpr const char* kUrlContextKey = "url";
}  // namespace tovane
