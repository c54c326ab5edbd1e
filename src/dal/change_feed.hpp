// The process's change feed: every committed insert or update of a ticket or
// a message is published once and fanned out to the subscriptions whose filter
// matches (all tickets, one user's tickets, one ticket's messages).
//
// A change is encoded once, to its JSON and to its event frame ("data: "
// + JSON + blank line); every subscriber receives the same shared bytes.
// A subscription made with a delivery lane (the I/O thread of its stream) has
// its sink called on that lane: a change is handed once to each lane that has
// subscribers for it, as one batch that delivers it to all of them there.
// Other sinks are called on the publishing thread. Either way a sink sees one
// change at a time, in commit order per publisher, and must not block (push
// into a bounded buffer and return). Subscribe/Publish/Cancel are safe from
// any thread; after Cancel() returns, the sink is never called again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/delivery_lane.hpp"
#include "model/records.hpp"

namespace tovane::dal {

using SharedJson = std::shared_ptr<const std::string>;

struct TicketChange {
  model::Ticket ticket;
  SharedJson json;         // compact JSON of `ticket`, <>& escaped
  SharedJson frame;        // "data: " + *json + "\n\n"
  std::uint64_t mark = 0;  // the write's publication mark (see Reserve), 0 when it has none
};

struct MessageChange {
  model::Message message;
  SharedJson json;
  SharedJson frame;
  std::uint64_t mark = 0;
};

using TicketSink = std::function<void(const TicketChange&)>;
using MessageSink = std::function<void(const MessageChange&)>;
// Called once when the feed itself ends a subscription (see EndTicketSubscriptions).
using EndSink = std::function<void()>;

class Subscription {
 public:
  virtual ~Subscription() = default;
  // Stops delivery; idempotent. Blocks until a delivery in progress ends.
  virtual void Cancel() = 0;
};

class ChangeFeed {
 public:
  ChangeFeed();
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // Subscriptions receive the changes published after they were made.
  // `on_ended`, when given, is called once if the feed ends the subscription.
  // `lane`, when given, is the thread the sink runs on.
  std::shared_ptr<Subscription> SubscribeAllTickets(TicketSink sink, EndSink on_ended = {},
                                                    DeliveryLanePtr lane = nullptr);
  std::shared_ptr<Subscription> SubscribeUserTickets(std::string user_id, TicketSink sink, EndSink on_ended = {},
                                                     DeliveryLanePtr lane = nullptr);
  std::shared_ptr<Subscription> SubscribeMessages(std::string ticket_id, MessageSink sink, EndSink on_ended = {},
                                                  DeliveryLanePtr lane = nullptr);

  // Ends every subscription to ticket changes (all three kinds of ticket
  // filter), or to message changes: for a publisher that may have missed
  // changes, so that each subscriber starts over from the store instead of
  // waiting for changes that will never come. Each subscription is removed,
  // its sink is never called again, and its `on_ended` runs once on the
  // calling thread. Subscriptions made afterwards are not affected. Returns
  // how many were ended.
  std::size_t EndTicketSubscriptions();
  std::size_t EndMessageSubscriptions();

  void PublishTicket(const model::Ticket& t, std::uint64_t mark = 0);
  void PublishMessage(const model::Message& m, std::uint64_t mark = 0);

  // Publication after the writers were answered. A store takes a mark for
  // each write before the write can commit (Reserve; marks grow in the order
  // they are taken), then hands the write's publication over with it
  // (PublishLater: run on the feed's own thread, in call order) or gives the
  // mark back when nothing was written (Drop).
  std::uint64_t Reserve();
  void PublishLater(std::uint64_t mark, std::function<void()> publish);
  // Runs the publications handed over from here on as tasks of another pool
  // (`post` queues one, false when it cannot), still one at a time and in
  // call order, instead of on the feed's own thread: a process whose pool
  // is idle while changes flow needs no thread for them. When `post` refuses
  // a task, the caller of PublishLater publishes. Null: the feed's own thread.
  using Poster = std::function<bool(std::function<void()>)>;
  void PublishOn(Poster post);
  void Drop(std::uint64_t mark);
  // The last mark taken. A read that has finished can only have seen writes
  // whose marks are at most what this returned after it.
  std::uint64_t Reserved() const;
  // True when the publications of every mark up to `mark` have been
  // delivered (or given back), on every lane too. Otherwise false, and `then`
  // runs once they have (on the feed's thread or on the lane that delivered
  // last; it must not block).
  bool WhenPublished(std::uint64_t mark, std::function<void()> then);
  // Waits until every write whose mark was taken before the call has been
  // published (or given back); false when `limit` passed first.
  bool AwaitPublished(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  std::size_t SubscriberCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovane::dal
