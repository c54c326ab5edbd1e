// The queue between an event stream's producer tasks and the event-stream
// adapter that writes it to the client.
//
// Values: a nothing-value (skipped), an error text (written, then the stream
// ends), a record already encoded as JSON, or a whole event frame (the JSON
// and its "data: ...\n\n" bytes, built once and shared by every stream that
// gets the change). The queue is bounded: Send() waits for room, TrySend()
// queues only when there is room, Offer() never waits and closes the queue
// when it is full (a live client that fell too far behind is ended; its
// browser reconnects and the conversation replays).
//
// Producers that must not hold a thread while a client is slow (replays) use
// Room() and WhenRoom(): they queue what fits, leave a callback, and carry on
// when the reader has taken enough (the callback runs on the reader's thread,
// or at once; it should only hand the next step to a pool).
//
// Only the adapter closes the queue; after Close() every pending and later
// send fails at once. Any number of producers; one reader. Thread-safe.
#pragma once

#include <stdexcept>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.hpp"

namespace tovane {

struct Nothing {};
struct StreamError {
  std::string message;
};
using SharedJson = std::shared_ptr<const std::string>;
// A record's event frame: `bytes` is DataFrame(*json), "data: " + *json +
// "\n\n" for compact JSON, which has no line breaks.
struct Frame {
  SharedJson json;
  SharedJson bytes;
};
using StreamValue = std::variant<Nothing, StreamError, SharedJson, Frame>;

inline StreamValue JsonValue(std::string json) { return std::make_shared<const std::string>(std::move(json)); }

// The event frame of `text`: "data: " and the text, one such line per line
// of the text (CR, LF and CRLF each end one), then the blank line that ends
// the event. No line break of the text can start a field or an event of its
// own; a reader joining the data lines with LF gets the text back, its line
// breaks as LF.
inline std::string DataFrame(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (;;) {
    auto br = text.find_first_of("\r\n");
    out.append("data: ").append(text.substr(0, br)).push_back('\n');
    if (br == std::string_view::npos) break;
    std::size_t skip = (text[br] == '\r' && br + 1 < text.size() && text[br + 1] == '\n') ? 2 : 1;
    text.remove_prefix(br + skip);
  }
  out.push_back('\n');
  return out;
}

inline SharedJson FrameBytes(std::string_view json) { return std::make_shared<const std::string>(DataFrame(json)); }
inline Frame FrameOf(SharedJson json) {
  SharedJson bytes = FrameBytes(json ? std::string_view(*json) : std::string_view("null"));
  return Frame{std::move(json), std::move(bytes)};
}

// The bytes a value keeps alive while it is queued.
inline std::size_t ValueBytes(const StreamValue& v) {
  if (auto* j = std::get_if<SharedJson>(&v)) return *j ? (*j)->size() : 0;
  if (auto* f = std::get_if<Frame>(&v)) return f->bytes ? f->bytes->size() : 0;
  if (auto* e = std::get_if<StreamError>(&v)) return e->message.size();
  return 0;
}

// The queue's values: the oldest in a slot of its own, the rest in a vector
// read from the front and let go whenever it empties, so that an idle stream
// holds no block of its own (a deque keeps one of 512 bytes even when empty)
// and a live stream that takes one frame at a time allocates nothing for it.
class ValueList {
 public:
  std::size_t size() const { return (first_ ? 1 : 0) + items_.size() - head_; }
  bool empty() const { return size() == 0; }
  void push_back(StreamValue v) {
    if (!first_ && items_.empty()) {
      first_.emplace(std::move(v));
      return;
    }
    items_.push_back(std::move(v));
  }
  StreamValue& front() { return first_ ? *first_ : items_[head_]; }
  void pop_front() {
    if (first_) {
      first_.reset();
      return;
    }
    items_[head_] = Nothing{};
    if (++head_ == items_.size()) {
      std::vector<StreamValue>().swap(items_);
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  std::optional<StreamValue> first_;  // older than every value of items_
  std::vector<StreamValue> items_;
  std::size_t head_ = 0;
};

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity = 256) : capacity_(capacity ? capacity : 1) {}

  std::size_t Capacity() const { return capacity_; }

  // Values that fit now (0 when closed).
  std::size_t Room() const {
    std::lock_guard lk(mu_);
    return closed_ || items_.size() >= capacity_ ? 0 : capacity_ - items_.size();
  }

  // Calls `fn` once, when at least `values` values fit and at most
  // `max_bytes` bytes are queued, or when the queue closes: at once (on this
  // thread) when that is already so, else on the thread that takes the value
  // or closes the queue. A later call replaces a waiting callback.
  void WhenRoom(std::size_t values, std::size_t max_bytes, std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      if (!closed_ && !RoomLocked(values, max_bytes)) {
        room_fn_ = std::move(fn);
        room_values_ = values;
        room_bytes_ = max_bytes;
        return;
      }
    }
    fn();
  }

  // Waits while the queue is full; false when the queue closed or ctx ended.
  bool Send(const Context& ctx, StreamValue v) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || ctx.Done() || items_.size() < capacity_; });
      if (closed_ || ctx.Done()) return false;
      Push(std::move(v));
      cv_.notify_all();  // a blocked Receive
      notify = notify_;
    }
    if (notify) (*notify)();
    return true;
  }

  // Never waits and never closes: queues the value when there is room.
  // False when the queue is full or closed.
  bool TrySend(StreamValue v) {
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      Push(std::move(v));
      cv_.notify_all();
      notify = notify_;
    }
    if (notify) (*notify)();
    return true;
  }

  // Never waits. When the queue is full it closes as overflowed. False when
  // the value was not queued.
  bool Offer(StreamValue v) {
    std::shared_ptr<const std::function<void()>> notify;
    std::function<void()> room;
    bool ok = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        overflowed_ = true;
        closed_ = true;
        cv_.notify_all();
        room.swap(room_fn_);
      } else {
        Push(std::move(v));
        cv_.notify_all();  // a blocked Receive
        ok = true;
      }
      notify = notify_;
    }
    if (notify) (*notify)();
    if (room) room();
    return ok;
  }

  // The next value, if one is queued. Values queued before an overflow are
  // still handed out; check Closed() once this returns nullopt.
  std::optional<StreamValue> TryReceive() {
    std::function<void()> room;
    std::optional<StreamValue> v;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) return std::nullopt;
      v = Pop(room);
    }
    if (room) room();
    return v;
  }

  // Every queued value at once (a reader that writes them in one go), and,
  // when asked, whether the queue is closed and overflowed as of the take.
  std::size_t TakeAll(std::vector<StreamValue>& out, bool* closed = nullptr, bool* overflowed = nullptr) {
    std::function<void()> room;
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (closed) *closed = closed_;
      if (overflowed) *overflowed = overflowed_;
      while (!items_.empty()) {
        out.push_back(Pop(room));
        ++n;
      }
    }
    if (room) room();
    return n;
  }

  std::size_t QueuedBytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
  }

  // Blocking receive for readers on a plain thread (tests, tools).
  std::optional<StreamValue> Receive(const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::function<void()> room;
    std::optional<StreamValue> v;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || ctx.Done() || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      v = Pop(room);
    }
    if (room) room();
    return v;
  }

  void Close() {
    std::shared_ptr<const std::function<void()>> notify;
    std::function<void()> room;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
      notify = notify_;
      room.swap(room_fn_);
    }
    if (notify) (*notify)();
    if (room) room();
  }

  // Closes the queue as overflowed (a client that took nothing for too long).
  void CloseOverflowed() {
    {
      std::lock_guard lk(mu_);
      if (!closed_) overflowed_ = true;
    }
    Close();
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
    auto shared = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
    std::lock_guard lk(mu_);
    notify_ = std::move(shared);
  }

 private:
  void Push(StreamValue v) {
    bytes_ += ValueBytes(v);
    items_.push_back(std::move(v));
  }
  StreamValue Pop(std::function<void()>& room) {
    StreamValue v = std::move(items_.front());
    items_.pop_front();
    bytes_ -= ValueBytes(v);
    cv_.notify_all();
    if (room_fn_ && RoomLocked(room_values_, room_bytes_)) room.swap(room_fn_);
    return v;
  }
  bool RoomLocked(std::size_t values, std::size_t max_bytes) const {
    return items_.size() + std::min(values, capacity_) <= capacity_ && bytes_ <= max_bytes;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  ValueList items_;
  bool closed_ = false;
  bool overflowed_ = false;
  std::shared_ptr<const std::function<void()>> notify_;  // copied without allocating
  std::size_t bytes_ = 0;
  std::function<void()> room_fn_;
  std::size_t room_values_ = 0;
  std::size_t room_bytes_ = 0;
};

using EventQueuePtr = std::shared_ptr<EventQueue>;

}  // namespace tovane

namespace tovane {
// The source of an event stream: called on the request's task with the
// request context (session under "Authorization", the ticket under "url");
// returns the queue at once, or nullptr to refuse the client.
using DataEmitter = std::function<EventQueuePtr(const Context&)>;
inline constexpr const char* kUrlContextKey = "url";
// An emitter's refusal of a client that may not open another stream now.
class StreamRefused : public std::runtime_error {
 public:
  StreamRefused(int status, std::string text, int retry_after_seconds)
      : std::runtime_error(std::move(text)), status(status), retry_after_seconds(retry_after_seconds) {}
  int status;
  int retry_after_seconds;
};

}  // namespace tovane
