// Blocking watches over a ticket store's change feed, for the suites that
// check what each store publishes: a watch delivers the inserts and updates
// committed after it subscribed, as whole current records, on the caller's
// thread, until the context ends (no error) or the callback fails (its
// error). `ready` is called once subscribed. A watch whose backlog passes
// kWatchBacklogLimit changes ends with "watch fell behind", while the
// publisher is never held back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "dal/dal.hpp"

namespace tovane::testing_support {

// Called once by a watch when it is subscribed, before its first delivery.
using ReadyCallback = std::function<void()>;

inline constexpr std::size_t kWatchBacklogLimit = 10'000;

namespace watch_detail {

// The buffer between the feed (publishing threads) and the watching thread.
template <class Record>
class Buffer {
 public:
  void Push(const Record& r) {
    {
      std::lock_guard lock(mu_);
      if (overflowed_ || ended_) return;
      if (items_.size() >= kWatchBacklogLimit) {
        overflowed_ = true;
        items_.clear();
      } else {
        items_.push_back(r);
      }
    }
    cv_.notify_one();
  }

  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_one();
  }

  enum class Next { kRecord, kEnded, kFellBehind };

  // Waits for the next record, the end of the context or an overflow.
  Next Pop(const Context& ctx, Record& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || overflowed_ || !items_.empty(); });
    if (ended_ || ctx.Done()) return Next::kEnded;
    if (overflowed_) return Next::kFellBehind;
    out = std::move(items_.front());
    items_.pop_front();
    return Next::kRecord;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Record> items_;
  bool ended_ = false;
  bool overflowed_ = false;
};

template <class Record, class Subscribe, class Callback>
Status Run(dal::ChangeFeed& feed, const Context& ctx, Subscribe&& subscribe, const Callback& yield,
           const ReadyCallback& ready) {
  // A store may answer a write before its change is published: the watch
  // starts once every write answered so far is, so it sees none of them.
  feed.AwaitPublished();
  Buffer<Record> buffer;
  std::shared_ptr<dal::Subscription> sub = subscribe(buffer);
  CancelRegistration on_cancel = ctx.OnCancel([&buffer] { buffer.End(); });
  // Whatever way the watch ends, no delivery reaches the buffer afterwards.
  struct Unsubscribe {
    std::shared_ptr<dal::Subscription>& s;
    ~Unsubscribe() { s->Cancel(); }
  } unsubscribe{sub};

  if (ready) ready();
  Record rec;
  for (;;) {
    switch (buffer.Pop(ctx, rec)) {
      case Buffer<Record>::Next::kEnded:
        return Ok();
      case Buffer<Record>::Next::kFellBehind:
        return Error(ErrorKind::kUnavailable, "watch fell behind");
      case Buffer<Record>::Next::kRecord:
        break;
    }
    if (Status st = yield(rec); !st) return st;
  }
}

}  // namespace watch_detail

// The changes of the tickets of `userID` (no user: the anonymous ones).
inline Status WatchTickets(dal::DAL& dal, const Context& ctx, const std::string& userID,
                           const dal::TicketCallback& yield, const ReadyCallback& ready = {}) {
  return watch_detail::Run<model::Ticket>(
      dal.Feed(), ctx,
      [&](watch_detail::Buffer<model::Ticket>& buffer) {
        return dal.Feed().SubscribeUserTickets(
            userID, [&buffer](const dal::TicketChange& c) { buffer.Push(c.ticket); }, [&buffer] { buffer.End(); });
      },
      yield, ready);
}

inline Status WatchAllTickets(dal::DAL& dal, const Context& ctx, const dal::TicketCallback& yield,
                              const ReadyCallback& ready = {}) {
  return watch_detail::Run<model::Ticket>(
      dal.Feed(), ctx,
      [&](watch_detail::Buffer<model::Ticket>& buffer) {
        return dal.Feed().SubscribeAllTickets([&buffer](const dal::TicketChange& c) { buffer.Push(c.ticket); },
                                              [&buffer] { buffer.End(); });
      },
      yield, ready);
}

inline Status WatchMessages(dal::DAL& dal, const Context& ctx, const std::string& ticketID,
                            const dal::MessageCallback& yield, const ReadyCallback& ready = {}) {
  return watch_detail::Run<model::Message>(
      dal.Feed(), ctx,
      [&](watch_detail::Buffer<model::Message>& buffer) {
        return dal.Feed().SubscribeMessages(
            ticketID, [&buffer](const dal::MessageChange& c) { buffer.Push(c.message); },
            [&buffer] { buffer.End(); });
      },
      yield, ready);
}

}  // namespace tovane::testing_support
