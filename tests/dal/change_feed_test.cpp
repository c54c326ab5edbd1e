#include "dal/change_feed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "core/work_pool.hpp"
#include "support/wait.hpp"

namespace tovane::dal {
namespace {

using namespace std::chrono_literals;
using testing_support::WaitUntil;

model::Ticket TicketOf(std::string id, std::string user) {
  model::Ticket t;
  t.ID = std::move(id);
  t.UserID = std::move(user);
  t.State = "open";
  t.Title = "<b>&";
  t.TopMessage.Files = std::vector<std::string>{};
  return t;
}

model::Message MessageOf(std::string id, std::string ticket) {
  model::Message m;
  m.ID = std::move(id);
  m.TicketID = std::move(ticket);
  m.Files = std::vector<std::string>{};
  return m;
}

// Records, per subscriber name, the ids it received and the shared bytes.
struct Recorder {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> ids;
  std::map<std::string, std::vector<SharedJson>> json;

  TicketSink Tickets(const std::string& name) {
    return [this, name](const TicketChange& c) {
      std::lock_guard lock(mu);
      ids[name].push_back(c.ticket.ID);
      json[name].push_back(c.json);
    };
  }
  MessageSink Messages(const std::string& name) {
    return [this, name](const MessageChange& c) {
      std::lock_guard lock(mu);
      ids[name].push_back(c.message.ID);
      json[name].push_back(c.json);
    };
  }
};

TEST(ChangeFeed, RoutesEachChangeToTheMatchingSubscriptionsOnly) {
  ChangeFeed feed;
  Recorder rec;
  auto all = feed.SubscribeAllTickets(rec.Tickets("all"));
  auto u1 = feed.SubscribeUserTickets("u1", rec.Tickets("u1"));
  auto u1b = feed.SubscribeUserTickets("u1", rec.Tickets("u1b"));
  auto u2 = feed.SubscribeUserTickets("u2", rec.Tickets("u2"));
  auto anon = feed.SubscribeUserTickets("", rec.Tickets("anonymous"));
  auto m1 = feed.SubscribeMessages("t1", rec.Messages("t1"));
  auto m2 = feed.SubscribeMessages("t2", rec.Messages("t2"));
  EXPECT_EQ(feed.SubscriberCount(), 7u);

  feed.PublishTicket(TicketOf("a", "u1"));
  feed.PublishTicket(TicketOf("b", ""));
  feed.PublishTicket(TicketOf("c", "u3"));
  feed.PublishMessage(MessageOf("m1", "t1"));
  feed.PublishMessage(MessageOf("m2", "t3"));
  feed.PublishMessage(MessageOf("m3", "t1"));

  using ::testing::ElementsAre;
  EXPECT_THAT(rec.ids["all"], ElementsAre("a", "b", "c"));
  EXPECT_THAT(rec.ids["u1"], ElementsAre("a"));
  EXPECT_THAT(rec.ids["u1b"], ElementsAre("a"));
  EXPECT_THAT(rec.ids["u2"], ElementsAre());
  EXPECT_THAT(rec.ids["anonymous"], ElementsAre("b"));
  EXPECT_THAT(rec.ids["t1"], ElementsAre("m1", "m3"));
  EXPECT_THAT(rec.ids["t2"], ElementsAre());
}

// A reader waits for every mark up to its own, whatever order they close in
// (a failed write gives its mark back after a later one was published), and
// published changes carry their marks, in the order handed over.
TEST(ChangeFeed, AWaiterRunsOnceEveryMarkUpToItsOwnIsClosed) {
  ChangeFeed feed;
  std::mutex mu;
  std::vector<std::uint64_t> marks;
  auto sub = feed.SubscribeMessages("T", [&](const MessageChange& c) {
    std::lock_guard lock(mu);
    marks.push_back(c.mark);
  });
  EXPECT_TRUE(feed.WhenPublished(feed.Reserved(), [] {})) << "nothing open";
  const std::uint64_t a = feed.Reserve(), b = feed.Reserve(), c = feed.Reserve();
  EXPECT_EQ(feed.Reserved(), c);
  std::promise<void> ran;
  auto done = ran.get_future();
  ASSERT_FALSE(feed.WhenPublished(b, [&] { ran.set_value(); }));
  EXPECT_FALSE(feed.WhenPublished(b, [] {}));
  feed.PublishLater(b, [&] { feed.PublishMessage(MessageOf("m2", "T"), b); });
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "mark a is still open";
  feed.Drop(a);
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(feed.WhenPublished(b, [] {}));
  EXPECT_FALSE(feed.WhenPublished(c, [] {})) << "c is open";
  feed.PublishLater(c, [&] { feed.PublishMessage(MessageOf("m3", "T"), c); });
  for (auto start = std::chrono::steady_clock::now(); !feed.WhenPublished(c, [] {});) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(marks, (std::vector<std::uint64_t>{b, c}));
}

// Publications handed to another pool run there one at a time, in the order
// they were handed over, even though the pool has several threads; a pool
// that refuses the task leaves the publication to the caller, still in order.
TEST(ChangeFeed, PublicationsOnAnotherPoolKeepTheirOrder) {
  WorkPool pool(3, "other-pool");
  ChangeFeed feed;
  std::atomic<int> posts{0};
  std::atomic<bool> refuse{false};
  feed.PublishOn([&](std::function<void()> task) {
    if (refuse) return false;
    ++posts;
    return pool.Post(std::move(task));
  });
  std::mutex mu;
  std::vector<std::string> got;
  std::set<std::string> threads;
  int running = 0, overlapped = 0;
  auto sub = feed.SubscribeMessages("T", [&](const MessageChange& c) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    got.push_back(c.message.ID);
    threads.insert(name);
  });
  std::vector<std::string> want;
  auto publish = [&](int n) {
    const std::uint64_t mark = feed.Reserve();
    want.push_back("m" + std::to_string(n));
    feed.PublishLater(mark, [&feed, &mu, &running, &overlapped, id = want.back(), mark] {
      {
        std::lock_guard lock(mu);
        if (++running > 1) ++overlapped;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      feed.PublishMessage(MessageOf(id, "T"), mark);
      std::lock_guard lock(mu);
      --running;
    });
  };
  for (int n = 0; n < 300; ++n) publish(n);
  ASSERT_TRUE(feed.AwaitPublished(5000ms));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, want);
    EXPECT_EQ(overlapped, 0);
    EXPECT_EQ(threads, (std::set<std::string>{"other-pool"}));
  }
  EXPECT_GE(posts.load(), 1);

  // The pool's drain may still be running after the last mark closed, and a
  // running drain takes the next publication itself: once the pool is idle,
  // a refused post leaves it to the caller.
  ASSERT_TRUE(pool.Drain(5000ms));
  refuse = true;
  publish(300);
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), want.size()) << "published by the caller before PublishLater returned";
  EXPECT_EQ(got.back(), "m300");
}

// A change for thousands of subscriptions is delivered in parallel parts:
// each subscription still gets every change once, in publication order, and
// Publish returns only when all have it.
TEST(ChangeFeed, ALargeFanOutKeepsEachSubscriptionsOrder) {
  ChangeFeed feed;
  constexpr int kSubs = 3000, kChanges = 40;
  std::vector<std::vector<std::string>> got(kSubs);
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < kSubs; ++i)
    subs.push_back(feed.SubscribeMessages("T", [&got, i](const MessageChange& c) { got[i].push_back(c.message.ID); }));
  std::vector<std::string> want;
  for (int n = 0; n < kChanges; ++n) {
    want.push_back("m" + std::to_string(n));
    feed.PublishMessage(MessageOf(want.back(), "T"));
    ASSERT_EQ(got[kSubs - 1].size(), want.size()) << "delivered to all before Publish returns";
  }
  for (int i = 0; i < kSubs; ++i) ASSERT_EQ(got[i], want) << "subscription " << i;
}

TEST(ChangeFeed, EncodesAChangeOnceForAllItsSubscribers) {
  ChangeFeed feed;
  Recorder rec;
  auto all = feed.SubscribeAllTickets(rec.Tickets("all"));
  auto u1 = feed.SubscribeUserTickets("u1", rec.Tickets("u1"));
  auto m = feed.SubscribeMessages("t1", rec.Messages("t1"));
  const model::Ticket t = TicketOf("a", "u1");
  feed.PublishTicket(t);
  feed.PublishMessage(MessageOf("m1", "t1"));

  ASSERT_EQ(rec.json["all"].size(), 1u);
  ASSERT_EQ(rec.json["u1"].size(), 1u);
  EXPECT_EQ(rec.json["all"][0].get(), rec.json["u1"][0].get()) << "the same shared bytes";
  EXPECT_EQ(*rec.json["all"][0], json::EncodeJson(model::ToJson(t)));
  EXPECT_THAT(*rec.json["all"][0], ::testing::HasSubstr("\\u003cb\\u003e\\u0026"));
  ASSERT_EQ(rec.json["t1"].size(), 1u);
  EXPECT_EQ(*rec.json["t1"][0], json::EncodeJson(model::ToJson(MessageOf("m1", "t1"))));
}

TEST(ChangeFeed, CancelAndDroppingTheHandleEndDelivery) {
  ChangeFeed feed;
  Recorder rec;
  auto kept = feed.SubscribeUserTickets("u", rec.Tickets("kept"));
  auto cancelled = feed.SubscribeUserTickets("u", rec.Tickets("cancelled"));
  auto dropped = feed.SubscribeUserTickets("u", rec.Tickets("dropped"));
  feed.PublishTicket(TicketOf("1", "u"));
  cancelled->Cancel();
  cancelled->Cancel();  // idempotent
  dropped.reset();
  EXPECT_EQ(feed.SubscriberCount(), 1u);
  feed.PublishTicket(TicketOf("2", "u"));
  EXPECT_THAT(rec.ids["kept"], ::testing::ElementsAre("1", "2"));
  EXPECT_THAT(rec.ids["cancelled"], ::testing::ElementsAre("1"));
  EXPECT_THAT(rec.ids["dropped"], ::testing::ElementsAre("1"));
  kept.reset();
  EXPECT_EQ(feed.SubscriberCount(), 0u);
}

TEST(ChangeFeed, ASinkMayCancelItsOwnSubscriptionWhileDelivering) {
  ChangeFeed feed;
  std::shared_ptr<Subscription> self;
  int calls = 0;
  self = feed.SubscribeMessages("t", [&](const MessageChange&) {
    ++calls;
    self->Cancel();  // must not wait for itself
  });
  feed.PublishMessage(MessageOf("1", "t"));
  feed.PublishMessage(MessageOf("2", "t"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(feed.SubscriberCount(), 0u);
}

TEST(ChangeFeed, CancelWaitsForADeliveryInProgress) {
  ChangeFeed feed;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> sink_finished{false};
  auto sub = feed.SubscribeAllTickets([&](const TicketChange&) {
    entered.set_value();
    released.wait();
    sink_finished = true;
  });
  std::thread publisher([&] { feed.PublishTicket(TicketOf("1", "u")); });
  entered.get_future().wait();

  std::promise<void> cancelling;
  std::atomic<bool> finished_when_cancel_returned{false};
  std::thread canceller([&] {
    cancelling.set_value();
    sub->Cancel();
    finished_when_cancel_returned = sink_finished.load();
  });
  cancelling.get_future().wait();
  release.set_value();
  canceller.join();
  publisher.join();
  EXPECT_TRUE(finished_when_cancel_returned.load()) << "Cancel returned while its sink was still running";
}

TEST(ChangeFeed, EndingACollectionsSubscriptionsTellsEachOnceAndStopsTheirDelivery) {
  ChangeFeed feed;
  Recorder rec;
  std::map<std::string, int> ended;
  auto count = [&](std::string name) { return [&ended, name] { ++ended[name]; }; };
  auto all = feed.SubscribeAllTickets(rec.Tickets("all"), count("all"));
  auto mine = feed.SubscribeUserTickets("u1", rec.Tickets("mine"), count("mine"));
  auto plain = feed.SubscribeAllTickets(rec.Tickets("plain"));  // no end callback
  auto talk = feed.SubscribeMessages("t1", rec.Messages("talk"), count("talk"));

  EXPECT_EQ(feed.EndTicketSubscriptions(), 3u);
  EXPECT_EQ(feed.EndTicketSubscriptions(), 0u) << "each subscription ends once";
  EXPECT_EQ(ended, (std::map<std::string, int>{{"all", 1}, {"mine", 1}}));
  EXPECT_EQ(feed.SubscriberCount(), 1u);

  auto fresh = feed.SubscribeUserTickets("u1", rec.Tickets("fresh"), count("fresh"));
  feed.PublishTicket(TicketOf("1", "u1"));
  feed.PublishMessage(MessageOf("m1", "t1"));
  all->Cancel();  // cancelling an ended subscription is harmless
  EXPECT_EQ(rec.ids, (std::map<std::string, std::vector<std::string>>{{"fresh", {"1"}}, {"talk", {"m1"}}}));

  EXPECT_EQ(feed.EndMessageSubscriptions(), 1u);
  EXPECT_EQ(ended["talk"], 1);
  EXPECT_EQ(ended.count("fresh"), 0u);
}

TEST(ChangeFeed, CancelWaitsForTheEndCallbackInProgress) {
  ChangeFeed feed;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> callback_finished{false};
  auto sub = feed.SubscribeMessages(
      "t", [](const MessageChange&) {},
      [&] {
        entered.set_value();
        released.wait();
        callback_finished = true;
      });
  std::thread ender([&] { feed.EndMessageSubscriptions(); });
  entered.get_future().wait();
  auto cancelled = std::async(std::launch::async, [&] {
    sub->Cancel();
    return callback_finished.load();
  });
  EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout) << "Cancel returned during the callback";
  release.set_value();
  EXPECT_TRUE(cancelled.get()) << "the subscriber could free what its callback uses";
  ender.join();
}

TEST(ChangeFeed, NoDeliveryFollowsCancelUnderConcurrentUse) {
  ChangeFeed feed;
  std::atomic<bool> stop{false};
  std::atomic<int> late_calls{0}, calls{0};
  std::vector<std::thread> publishers;
  for (int p = 0; p < 2; ++p) {
    publishers.emplace_back([&, p] {
      int i = 0;
      while (!stop) {
        feed.PublishTicket(TicketOf(std::to_string(i), "u" + std::to_string(i % 4)));
        feed.PublishMessage(MessageOf(std::to_string(i), "t" + std::to_string(i % 4)));
        ++i;
        if (p == 1) std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> subscribers;
  for (int s = 0; s < 6; ++s) {
    subscribers.emplace_back([&, s] {
      for (int round = 0; round < 300; ++round) {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto count = [cancelled, &late_calls, &calls] {
          ++calls;
          if (*cancelled) ++late_calls;
        };
        std::shared_ptr<Subscription> sub;
        switch ((s + round) % 3) {
          case 0:
            sub = feed.SubscribeAllTickets([count](const TicketChange&) { count(); });
            break;
          case 1:
            sub = feed.SubscribeUserTickets("u" + std::to_string(round % 4), [count](const TicketChange&) { count(); });
            break;
          default:
            sub = feed.SubscribeMessages("t" + std::to_string(round % 4), [count](const MessageChange&) { count(); });
        }
        std::this_thread::yield();
        sub->Cancel();
        *cancelled = true;
      }
    });
  }
  for (auto& t : subscribers) t.join();
  stop = true;
  for (auto& t : publishers) t.join();
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_GT(calls.load(), 0) << "the subscriptions received something while they lived";
  EXPECT_EQ(feed.SubscriberCount(), 0u);
}

// A delivery lane that keeps the batches it is handed until the test runs
// them (on the test's thread), or drops them as a stopped lane does.
class HeldLane final : public DeliveryLane {
 public:
  void Post(std::function<void()> batch) override {
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(batch));
  }
  std::size_t Held() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }
  void RunAll() {
    for (auto& b : Take()) b();
  }
  void DropAll() { Take().clear(); }

 private:
  std::vector<std::function<void()>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(batches_, {});
  }
  std::mutex mu_;
  std::vector<std::function<void()>> batches_;
};

// Subscriptions on lanes: one batch per lane and change, however many of the
// lane's subscriptions it reaches; each runs its lane's deliveries in order;
// a subscription without a lane still gets the change on the publishing
// thread.
TEST(ChangeFeed, AChangeIsHandedOnceToEachLane) {
  ChangeFeed feed;
  Recorder rec;
  auto a = std::make_shared<HeldLane>(), b = std::make_shared<HeldLane>();
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < 5; ++i) subs.push_back(feed.SubscribeMessages("T", rec.Messages("a" + std::to_string(i)), {}, a));
  subs.push_back(feed.SubscribeMessages("T", rec.Messages("b"), {}, b));
  subs.push_back(feed.SubscribeMessages("T", rec.Messages("inline")));
  subs.push_back(feed.SubscribeMessages("other", rec.Messages("other"), {}, a));
  feed.PublishMessage(MessageOf("m1", "T"));
  feed.PublishMessage(MessageOf("m2", "T"));
  EXPECT_EQ(a->Held(), 2u);
  EXPECT_EQ(b->Held(), 2u);
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.ids["inline"], (std::vector<std::string>{"m1", "m2"}));
    EXPECT_TRUE(rec.ids["a0"].empty()) << "a lane's subscriptions get the change on the lane";
  }
  a->RunAll();
  b->RunAll();
  std::lock_guard lock(rec.mu);
  for (const auto* name : {"a0", "a1", "a2", "a3", "a4", "b"})
    EXPECT_EQ(rec.ids[name], (std::vector<std::string>{"m1", "m2"})) << name;
  EXPECT_TRUE(rec.ids["other"].empty());
  EXPECT_EQ(rec.json["a0"][0], rec.json["b"][0]) << "one encoding shared across lanes";
}

// A publication's mark closes only once every lane batch that carries it has
// run or been dropped, so a reader waiting for the mark finds the change
// with its subscribers; a subscription cancelled while its batch waits gets
// nothing.
TEST(ChangeFeed, AMarkClosesWhenTheLanesHaveDeliveredIt) {
  ChangeFeed feed;
  Recorder rec;
  auto lane = std::make_shared<HeldLane>();
  auto kept = feed.SubscribeMessages("T", rec.Messages("kept"), {}, lane);
  auto cancelled = feed.SubscribeMessages("T", rec.Messages("cancelled"), {}, lane);

  const std::uint64_t mark = feed.Reserve();
  feed.PublishLater(mark, [&] { feed.PublishMessage(MessageOf("m1", "T"), mark); });
  ASSERT_TRUE(WaitUntil([&] { return lane->Held() == 1; }, 5s));
  bool published = false;
  EXPECT_FALSE(feed.WhenPublished(mark, [&] { published = true; }));
  cancelled->Cancel();
  EXPECT_FALSE(published);
  lane->RunAll();
  EXPECT_TRUE(published) << "the last batch closed the mark";
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.ids["kept"], (std::vector<std::string>{"m1"}));
    EXPECT_TRUE(rec.ids["cancelled"].empty());
  }

  const std::uint64_t dropped = feed.Reserve();
  feed.PublishLater(dropped, [&] { feed.PublishMessage(MessageOf("m2", "T"), dropped); });
  ASSERT_TRUE(WaitUntil([&] { return lane->Held() == 1; }, 5s));
  EXPECT_FALSE(feed.WhenPublished(dropped, [] {}));
  lane->DropAll();
  EXPECT_TRUE(feed.AwaitPublished(5s)) << "a stopped lane's dropped batch closes its mark too";
}

// A publication handed over later reaches every lane with subscribers as
// one batch per change, in commit order, however many of the lane's
// subscriptions it is for. A lane delivers only to the subscriptions made
// before the publication (one made while the batches wait gets only what
// comes after it) and to none cancelled meanwhile; a publication's mark
// closes once each lane ran its batch, also one whose group was emptied.
TEST(ChangeFeed, EachLaneGetsAChangeOnceInCommitOrderForTheSubscriptionsBeforeIt) {
  WorkPool pool(3, "publish-pool");
  ChangeFeed feed;
  feed.PublishOn([&](std::function<void()> task) { return pool.Post(std::move(task)); });
  Recorder rec;
  auto a = std::make_shared<HeldLane>(), b = std::make_shared<HeldLane>();
  std::vector<std::shared_ptr<Subscription>> subs, on_b;
  for (int i = 0; i < 5; ++i) subs.push_back(feed.SubscribeMessages("T", rec.Messages("a" + std::to_string(i)), {}, a));
  for (int i = 0; i < 3; ++i) on_b.push_back(feed.SubscribeMessages("T", rec.Messages("b" + std::to_string(i)), {}, b));
  subs.push_back(feed.SubscribeMessages("other", rec.Messages("other"), {}, a));
  subs.push_back(feed.SubscribeMessages("T", rec.Messages("plain")));

  std::vector<std::string> want, want_late;
  std::uint64_t last = 0;
  for (int n = 0; n < 50; ++n) {
    if (n == 10) {
      ASSERT_TRUE(WaitUntil([&] { return a->Held() == 10; }, 5s));
      subs.push_back(feed.SubscribeMessages("T", rec.Messages("late"), {}, a));
    }
    last = feed.Reserve();
    want.push_back("m" + std::to_string(n));
    if (n >= 10) want_late.push_back(want.back());
    feed.PublishLater(last, [&feed, id = want.back(), last] { feed.PublishMessage(MessageOf(id, "T"), last); });
  }
  ASSERT_TRUE(WaitUntil([&] { return a->Held() == want.size() && b->Held() == want.size(); }, 5s))
      << "one batch per lane and change, for the lane's five subscriptions";
  EXPECT_FALSE(feed.WhenPublished(last, [] {})) << "the lanes have not delivered yet";
  for (auto& s : on_b) s->Cancel();  // b's group is gone when its batches run
  a->RunAll();
  b->RunAll();
  ASSERT_TRUE(feed.AwaitPublished(5000ms)) << "every mark closed once the lanes ran";
  std::lock_guard lock(rec.mu);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rec.ids["a" + std::to_string(i)], want) << i;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rec.ids["b" + std::to_string(i)].empty()) << "cancelled before its lane ran";
  EXPECT_EQ(rec.ids["late"], want_late) << "a subscription gets only what was published after it";
  EXPECT_EQ(rec.ids["plain"], want) << "the subscription on no lane, in order";
  EXPECT_TRUE(rec.ids["other"].empty());
}

// A lane's subscriptions that come and go between publications, some while
// the lane still holds batches, others once it ran them: each subscription
// gets every change published while it was there whose batch ran before it
// was cancelled, once and in order, and none other (a subscription cancelled
// from the middle of its lane's list moves another into its place, which
// must still be found and cancelled). A ticket change for a lane's
// all-tickets and one user's subscriptions is one batch.
TEST(ChangeFeed, ALanesSubscriptionsComeAndGoWithoutALostOrRepeatedChange) {
  ChangeFeed feed;
  Recorder rec;
  auto a = std::make_shared<HeldLane>();
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  // What each subscription must have got, and what its lane still holds for it.
  std::map<std::string, std::vector<std::string>> want, held;
  int next = 0;
  auto run = [&] {
    a->RunAll();
    for (auto& [name, ids] : held) want[name].insert(want[name].end(), ids.begin(), ids.end());
    held.clear();
  };
  auto step = [&](std::vector<std::string> leaving, std::vector<std::string> joining, bool run_first) {
    if (run_first) run();
    for (const auto& n : leaving) {
      subs.at(n)->Cancel();
      subs.erase(n);
      held.erase(n);  // cancelled before its lane ran: never delivered
    }
    for (const auto& n : joining) {
      subs[n] = feed.SubscribeMessages("T", rec.Messages(n), {}, a);
      want[n];
    }
    const std::string id = "m" + std::to_string(next++);
    feed.PublishMessage(MessageOf(id, "T"));
    for (const auto& [n, sub] : subs) held[n].push_back(id);
  };
  step({}, {"s0", "s1", "s2", "s3", "s4", "s5"}, false);
  step({"s1"}, {}, false);     // s5 takes s1's place while m0 is held
  step({"s5"}, {"s6"}, true);  // ... and is found there; no batch held: the list changes in place
  step({"s0"}, {}, false);
  step({"s6", "s2"}, {"s7"}, true);
  step({"s3"}, {}, false);
  run();
  EXPECT_EQ(feed.SubscriberCount(), subs.size());
  {
    std::lock_guard lock(rec.mu);
    for (const auto& [name, ids] : want) EXPECT_EQ(rec.ids[name], ids) << name;
  }

  auto all = feed.SubscribeAllTickets(rec.Tickets("all"), {}, a);
  auto mine = feed.SubscribeUserTickets("u1", rec.Tickets("u1"), {}, a);
  feed.PublishTicket(TicketOf("t1", "u1"));
  EXPECT_EQ(a->Held(), 1u) << "one batch for the lane's two lists";
  a->RunAll();
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.ids["all"], (std::vector<std::string>{"t1"}));
  EXPECT_EQ(rec.ids["u1"], (std::vector<std::string>{"t1"}));
}

}  // namespace
}  // namespace tovane::dal
