// The change feed's index and fan-out.
//
// Subscriptions are indexed three ways: the all-tickets list, one list per
// user id (tickets) and one list per ticket id (messages), so a publication
// visits only the subscriptions that match. Each list keeps its
// subscriptions by delivery lane, one vector per lane, which a publication
// shares instead of copying subscription by subscription (a change to a list
// that a publication still holds copies that lane's vector first). The index
// is guarded by a reader-writer lock held only while the matching vectors are
// taken; sinks run outside it, so a sink may subscribe, cancel or publish.
// Each lane gets one batch per change (the change shared, not copied), and a
// published mark closes only when every lane batch of its publication has
// run.
//
// Each subscription has its own small gate that serialises its deliveries and
// lets Cancel() wait for a delivery in progress on another thread. A sink that
// cancels its own subscription from inside a delivery does not wait for
// itself: the gate remembers the delivering thread.
#include "dal/change_feed.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include "core/event_queue.hpp"
#include "core/json.hpp"
#include "core/work_pool.hpp"

namespace tovane::dal {

namespace {

enum class Index { kAllTickets, kUserTickets, kMessages };

// The publication under way on this thread (the feed's publisher, inside a
// PublishLater task): its mark closes once the last batch carrying this
// handle has run, on whichever thread that is.
thread_local const std::shared_ptr<void>* t_publication = nullptr;

// The subscriptions of one lane (or of none) in one list of the index, in
// one vector that a publication shares instead of copying: the index copies
// it before it changes it while a publication still reads it.
template <class EntryPtr>
struct EntryList {
  EntryList() = default;
  explicit EntryList(const std::vector<EntryPtr>& e) : entries(e) {}
  std::vector<EntryPtr> entries;
  // Publications holding `entries`: taken under the index's shared lock,
  // given back (released) once a publication is done with them.
  std::atomic<std::size_t> readers{0};
};

template <class EntryPtr>
struct LaneGroup {
  DeliveryLane* lane = nullptr;  // null: delivered on the publishing thread
  std::shared_ptr<EntryList<EntryPtr>> list;

  // The list for a publication: it counts as read until the last copy of
  // the result is gone. Under the index's shared lock.
  LaneGroup Read() const {
    list->readers.fetch_add(1, std::memory_order_relaxed);
    return LaneGroup{lane, std::shared_ptr<EntryList<EntryPtr>>(list.get(), [keep = list](EntryList<EntryPtr>* l) {
                       l->readers.fetch_sub(1, std::memory_order_release);
                     })};
  }
};

// Delivers `change` to the subscriptions of `groups`: those without a lane at
// once, the others in one batch per lane, run on the lane's thread (a lane
// found in several groups, e.g. all tickets and one user's, gets one batch).
// Posting to a lane keeps each subscription's changes in publication order.
template <class EntryPtr, class Change, class SinkOf>
void DeliverAll(std::vector<LaneGroup<EntryPtr>>& groups, Change&& change, SinkOf sink_of) {
  using Entries = std::shared_ptr<EntryList<EntryPtr>>;
  std::vector<std::pair<DeliveryLane*, std::vector<Entries>>> lanes;
  for (auto& g : groups) {
    if (!g.lane) {
      for (const auto& e : g.list->entries) e->Deliver(change, sink_of(*e));
      continue;
    }
    auto it = std::find_if(lanes.begin(), lanes.end(), [&](const auto& l) { return l.first == g.lane; });
    if (it == lanes.end()) {
      lanes.emplace_back(g.lane, std::vector<Entries>{});
      it = std::prev(lanes.end());
    }
    it->second.push_back(std::move(g.list));
  }
  if (lanes.empty()) return;
  auto shared = std::make_shared<const std::decay_t<Change>>(std::forward<Change>(change));
  std::shared_ptr<void> publication = t_publication ? *t_publication : nullptr;
  for (auto& [lane, lists] : lanes) {
    // The entries keep their lane alive. Each lane hands its streams the
    // same bytes under a reference count of its own: they take and drop a
    // reference for every value they queue, and a count shared by every
    // lane would move between all their threads' caches for each of those.
    lane->Post([shared, publication, sink_of, lists = std::move(lists)] {
      const auto keep = std::make_shared<std::shared_ptr<const std::decay_t<Change>>>(shared);
      std::decay_t<Change> local = *shared;
      if (local.json) local.json = SharedJson(keep, shared->json.get());
      if (local.frame) local.frame = SharedJson(keep, shared->frame.get());
      for (const auto& list : lists)
        for (const auto& e : list->entries) e->Deliver(local, sink_of(*e));
    });
  }
}

}  // namespace

struct ChangeFeed::Impl {
  struct Entry {
    std::uint64_t id = 0;
    Index index = Index::kAllTickets;
    std::string key;                              // user id or ticket id
    std::variant<TicketSink, MessageSink> sinks;  // by the index: tickets or messages
    EndSink on_ended;
    DeliveryLanePtr lane;
    std::size_t slot = 0;  // in its lane group's list; under the index's lock

    std::mutex gate_mu;
    // Waiting at the gate is rare (a Cancel() during a delivery on another
    // thread, two publishers at once), so the waiters sleep on a counter
    // that each change of the gate's state moves, instead of a condition
    // variable of every subscription's own.
    std::atomic<std::uint32_t> gate_turn{0};
    bool cancelled = false;
    bool delivering = false;
    int waiters = 0;  // threads waiting at the gate: a delivery wakes them only when there are any
    std::thread::id delivering_thread;

    // Under `lock` (of gate_mu), which it lets go while it sleeps.
    template <class Pred>
    void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
      ++waiters;
      while (!pred()) {
        // Read under the lock: a change after it moves the counter, and the
        // wait below returns at once.
        const std::uint32_t turn = gate_turn.load(std::memory_order_relaxed);
        lock.unlock();
        gate_turn.wait(turn, std::memory_order_relaxed);
        lock.lock();
      }
      --waiters;
    }

    // After a change of the gate's state, under the lock or right after it.
    void WakeWaiters() {
      gate_turn.fetch_add(1, std::memory_order_relaxed);
      gate_turn.notify_all();
    }

    template <class Change, class Sink>
    void Deliver(const Change& change, const Sink& sink) {
      {
        std::unique_lock lock(gate_mu);
        // Another publisher delivering to this subscription finishes first, so
        // one subscription sees one change at a time.
        Wait(lock, [&] { return cancelled || !delivering || delivering_thread == std::this_thread::get_id(); });
        if (cancelled) return;
        if (delivering) {
          // A sink publishing from inside its own delivery: deliver nested.
          lock.unlock();
          sink(change);
          return;
        }
        delivering = true;
        delivering_thread = std::this_thread::get_id();
      }
      sink(change);
      std::lock_guard lock(gate_mu);
      delivering = false;
      delivering_thread = {};
      if (waiters > 0) WakeWaiters();
    }

    void Close() {
      std::unique_lock lock(gate_mu);
      cancelled = true;
      if (delivering && delivering_thread != std::this_thread::get_id()) {
        Wait(lock, [&] { return !delivering; });
      }
      if (waiters > 0) WakeWaiters();
    }

    // Ends the subscription from the feed's side: `on_ended` runs as a
    // delivery would (a Cancel() on another thread waits for it), and no
    // delivery follows it.
    void End() {
      std::unique_lock lock(gate_mu);
      Wait(lock, [&] { return cancelled || !delivering || delivering_thread == std::this_thread::get_id(); });
      if (cancelled) return;
      const bool nested = delivering;
      if (!nested) {
        delivering = true;
        delivering_thread = std::this_thread::get_id();
      }
      lock.unlock();
      if (on_ended) on_ended();
      lock.lock();
      cancelled = true;
      if (!nested) {
        delivering = false;
        delivering_thread = {};
      }
      if (waiters > 0) WakeWaiters();
    }
  };
  using EntryPtr = std::shared_ptr<Entry>;
  using Group = LaneGroup<EntryPtr>;
  // One list of the index: its subscriptions by lane.
  struct Bucket {
    std::vector<Group> groups;
    std::size_t size = 0;
    bool empty() const { return size == 0; }

    // The group's list, copied first when a publication reads it (the
    // acquire: a publication that is done has finished reading it).
    static std::vector<EntryPtr>& Writable(Group& g) {
      if (g.list->readers.load(std::memory_order_acquire) > 0)
        g.list = std::make_shared<EntryList<EntryPtr>>(g.list->entries);
      return g.list->entries;
    }
    void Add(const EntryPtr& e) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.lane == e->lane.get(); });
      if (it == groups.end()) {
        groups.push_back(Group{e->lane.get(), std::make_shared<EntryList<EntryPtr>>()});
        it = std::prev(groups.end());
      }
      auto& list = Writable(*it);
      e->slot = list.size();
      list.push_back(e);
      ++size;
    }
    bool Remove(Entry& e) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.lane == e.lane.get(); });
      if (it == groups.end()) return false;
      const auto& current = it->list->entries;
      if (e.slot >= current.size() || current[e.slot].get() != &e) return false;
      auto& list = Writable(*it);
      if (e.slot + 1 != list.size()) {
        list[e.slot] = std::move(list.back());
        list[e.slot]->slot = e.slot;
      }
      list.pop_back();
      --size;
      if (list.empty()) groups.erase(it);
      return true;
    }
    void TakeInto(std::vector<EntryPtr>& out) {
      for (auto& g : groups) out.insert(out.end(), g.list->entries.begin(), g.list->entries.end());
      groups.clear();
      size = 0;
    }
    // What a publication delivers to: the groups, shared.
    void CollectInto(std::vector<Group>& out) const {
      for (const auto& g : groups) out.push_back(g.Read());
    }
  };

  // Publications after the answer: the marks not yet published or given
  // back, the readers waiting for them, and the one thread that publishes,
  // in the order the publications were handed over.
  std::mutex marks_mu;
  std::uint64_t last_mark = 0;
  std::set<std::uint64_t> open_marks;
  std::multimap<std::uint64_t, std::function<void()>> waiting;
  WorkPool publisher{1, "feed-publish"};
  // The publications handed over and not yet run, and whether a task (on
  // the publisher or on the pool of PublishOn) is running them: one at a
  // time, in order.
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<std::function<void()>> queued;
  bool draining = false;
  ChangeFeed::Poster post_on;  // guarded by queue_mu; null: `publisher`

  // Runs the queued publications until none is left.
  void Drain() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(queue_mu);
        if (queued.empty()) {
          draining = false;
          queue_cv.notify_all();
          return;
        }
        next = std::move(queued.front());
        queued.pop_front();
      }
      next();
    }
  }

  // Waits for a drain that runs elsewhere.
  void AwaitDrained() {
    std::unique_lock lock(queue_mu);
    queue_cv.wait(lock, [&] { return !draining; });
  }

  // Closes a publication's mark when the last holder lets go: the publishing
  // task, then each lane batch that delivers the publication.
  struct MarkCloser {
    MarkCloser(std::weak_ptr<Impl> f, std::uint64_t m) : feed(std::move(f)), mark(m) {}
    MarkCloser(const MarkCloser&) = delete;
    MarkCloser& operator=(const MarkCloser&) = delete;
    std::weak_ptr<Impl> feed;
    std::uint64_t mark;
    ~MarkCloser() {
      if (auto f = feed.lock()) f->CloseMark(mark);
    }
  };

  // Runs (outside the lock) the waiters whose marks are all closed now.
  void CloseMark(std::uint64_t mark) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(marks_mu);
      open_marks.erase(mark);
      const std::uint64_t floor = open_marks.empty() ? UINT64_MAX : *open_marks.begin();
      auto end = waiting.lower_bound(floor);
      for (auto it = waiting.begin(); it != end; ++it) ready.push_back(std::move(it->second));
      waiting.erase(waiting.begin(), end);
    }
    for (auto& fn : ready) fn();
  }

  mutable std::shared_mutex mu;
  Bucket all_tickets;
  std::unordered_map<std::string, Bucket> user_tickets;
  std::unordered_map<std::string, Bucket> messages;
  std::size_t count = 0;
  std::atomic<std::uint64_t> next_id{1};

  void Add(const EntryPtr& e) {
    std::unique_lock lock(mu);
    switch (e->index) {
      case Index::kAllTickets:
        all_tickets.Add(e);
        break;
      case Index::kUserTickets:
        user_tickets[e->key].Add(e);
        break;
      case Index::kMessages:
        messages[e->key].Add(e);
        break;
    }
    ++count;
  }

  void Remove(Entry& e) {
    std::unique_lock lock(mu);
    auto erase_keyed = [&](std::unordered_map<std::string, Bucket>& index) {
      auto it = index.find(e.key);
      if (it == index.end()) return;
      if (it->second.Remove(e)) --count;
      if (it->second.empty()) index.erase(it);
    };
    switch (e.index) {
      case Index::kAllTickets:
        if (all_tickets.Remove(e)) --count;
        break;
      case Index::kUserTickets:
        erase_keyed(user_tickets);
        break;
      case Index::kMessages:
        erase_keyed(messages);
        break;
    }
  }

  // Takes every entry of the ticket indexes (tickets) or the message index
  // out of the feed.
  std::vector<EntryPtr> TakeAll(bool tickets) {
    std::vector<EntryPtr> out;
    std::unique_lock lock(mu);
    auto take = [&](Bucket& bucket) { bucket.TakeInto(out); };
    if (tickets) {
      take(all_tickets);
      for (auto& [key, bucket] : user_tickets) take(bucket);
      user_tickets.clear();
    } else {
      for (auto& [key, bucket] : messages) take(bucket);
      messages.clear();
    }
    count -= out.size();
    return out;
  }

  std::size_t EndAll(bool tickets) {
    auto ended = TakeAll(tickets);
    for (const auto& e : ended) e->End();
    return ended.size();
  }

  // The handle given to subscribers; dropping it cancels the subscription.
  class Handle final : public Subscription {
   public:
    Handle(std::weak_ptr<Impl> feed, EntryPtr entry) : feed_(std::move(feed)), entry_(std::move(entry)) {}
    ~Handle() override { Cancel(); }

    void Cancel() override {
      if (!done_.exchange(true)) {
        if (auto feed = feed_.lock()) feed->Remove(*entry_);
      }
      // Every Cancel waits for a delivery in progress on another thread, so
      // the promise that no call follows it holds for each caller.
      entry_->Close();
    }

   private:
    std::weak_ptr<Impl> feed_;
    EntryPtr entry_;
    std::atomic<bool> done_{false};
  };

  template <class Sink>
  static std::shared_ptr<Subscription> Make(const std::shared_ptr<Impl>& impl, Index index, std::string key, Sink sink,
                                            EndSink on_ended, DeliveryLanePtr lane) {
    auto entry = std::make_shared<Entry>();
    entry->id = impl->next_id.fetch_add(1);
    entry->index = index;
    entry->key = std::move(key);
    entry->on_ended = std::move(on_ended);
    entry->lane = std::move(lane);
    entry->sinks = std::move(sink);
    impl->Add(entry);
    return std::make_shared<Handle>(impl, entry);
  }
};

ChangeFeed::ChangeFeed() : impl_(std::make_shared<Impl>()) {}

ChangeFeed::~ChangeFeed() {  // what was handed over is published first
  impl_->publisher.Stop();
  impl_->AwaitDrained();
}

void ChangeFeed::PublishOn(Poster post) {
  std::lock_guard lock(impl_->queue_mu);
  impl_->post_on = std::move(post);
}

std::uint64_t ChangeFeed::Reserve() {
  std::lock_guard lock(impl_->marks_mu);
  const std::uint64_t mark = ++impl_->last_mark;
  impl_->open_marks.insert(mark);
  return mark;
}

void ChangeFeed::PublishLater(std::uint64_t mark, std::function<void()> publish) {
  auto run = std::make_shared<std::function<void()>>(std::move(publish));
  std::weak_ptr<Impl> feed = impl_;
  auto task = [feed, mark, run] {
    const std::shared_ptr<void> publication = std::make_shared<Impl::MarkCloser>(feed, mark);
    const auto* outer = t_publication;
    t_publication = &publication;
    (*run)();
    t_publication = outer;
  };
  Poster post;
  {
    std::lock_guard lock(impl_->queue_mu);
    impl_->queued.push_back(std::move(task));
    if (impl_->draining) return;  // the running drain takes it, in order
    impl_->draining = true;
    post = impl_->post_on;
  }
  std::shared_ptr<Impl> impl = impl_;
  auto drain = [impl] { impl->Drain(); };
  if (post ? post(drain) : impl_->publisher.Post(drain)) return;
  impl_->Drain();  // the pool is going away: published here, in order still
}

void ChangeFeed::Drop(std::uint64_t mark) { impl_->CloseMark(mark); }

std::uint64_t ChangeFeed::Reserved() const {
  std::lock_guard lock(impl_->marks_mu);
  return impl_->last_mark;
}

bool ChangeFeed::WhenPublished(std::uint64_t mark, std::function<void()> then) {
  std::lock_guard lock(impl_->marks_mu);
  if (impl_->open_marks.empty() || *impl_->open_marks.begin() > mark) return true;
  impl_->waiting.emplace(mark, std::move(then));
  return false;
}

bool ChangeFeed::AwaitPublished(std::optional<std::chrono::milliseconds> limit) {
  auto published = std::make_shared<std::promise<void>>();
  std::future<void> done = published->get_future();
  if (WhenPublished(Reserved(), [published] { published->set_value(); })) return true;
  if (!limit) {
    done.wait();
    return true;
  }
  return done.wait_for(*limit) == std::future_status::ready;
}

std::shared_ptr<Subscription> ChangeFeed::SubscribeAllTickets(TicketSink sink, EndSink on_ended, DeliveryLanePtr lane) {
  return Impl::Make(impl_, Index::kAllTickets, {}, std::move(sink), std::move(on_ended), std::move(lane));
}

std::shared_ptr<Subscription> ChangeFeed::SubscribeUserTickets(std::string user_id, TicketSink sink, EndSink on_ended,
                                                               DeliveryLanePtr lane) {
  return Impl::Make(impl_, Index::kUserTickets, std::move(user_id), std::move(sink), std::move(on_ended),
                    std::move(lane));
}

std::shared_ptr<Subscription> ChangeFeed::SubscribeMessages(std::string ticket_id, MessageSink sink, EndSink on_ended,
                                                            DeliveryLanePtr lane) {
  return Impl::Make(impl_, Index::kMessages, std::move(ticket_id), std::move(sink), std::move(on_ended),
                    std::move(lane));
}

std::size_t ChangeFeed::EndTicketSubscriptions() { return impl_->EndAll(/*tickets=*/true); }
std::size_t ChangeFeed::EndMessageSubscriptions() { return impl_->EndAll(/*tickets=*/false); }

void ChangeFeed::PublishTicket(const model::Ticket& t, std::uint64_t mark) {
  std::vector<Impl::Group> targets;
  {
    std::shared_lock lock(impl_->mu);
    impl_->all_tickets.CollectInto(targets);
    if (auto it = impl_->user_tickets.find(t.UserID); it != impl_->user_tickets.end()) {
      it->second.CollectInto(targets);
    }
  }
  if (targets.empty()) return;
  auto encoded = std::make_shared<const std::string>(json::EncodeJson(model::ToJson(t)));
  DeliverAll(targets, TicketChange{t, encoded, FrameBytes(*encoded), mark},
             [](Impl::Entry& e) -> const TicketSink& { return std::get<TicketSink>(e.sinks); });
}

void ChangeFeed::PublishMessage(const model::Message& m, std::uint64_t mark) {
  std::vector<Impl::Group> targets;
  {
    std::shared_lock lock(impl_->mu);
    if (auto it = impl_->messages.find(m.TicketID); it != impl_->messages.end()) {
      it->second.CollectInto(targets);
    }
  }
  if (targets.empty()) return;
  auto encoded = std::make_shared<const std::string>(json::EncodeJson(model::ToJson(m)));
  DeliverAll(targets, MessageChange{m, encoded, FrameBytes(*encoded), mark},
             [](Impl::Entry& e) -> const MessageSink& { return std::get<MessageSink>(e.sinks); });
}

std::size_t ChangeFeed::SubscriberCount() const {
  std::shared_lock lock(impl_->mu);
  return impl_->count;
}

}  // namespace tovane::dal
