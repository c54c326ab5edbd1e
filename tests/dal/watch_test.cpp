// The test watches' own bound (the suites rely on it): a callback that lets
// its buffer grow too far ends the watch with an error, while the publisher
// is never held back.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dal/sqlite_store.hpp"
#include "support/feed_watch.hpp"

namespace tovane::dal::testing {
namespace {

// Runs a watch on its own thread, holds its first callback on a promise while the test thread
// publishes a backlog, then releases it and checks how the watch ended. The first test overruns
// the bound and expects an error; the second stays below it and expects every item, then an ok
// status on cancellation. Promises fix the order in both: ready, first publish, callback blocked,
// backlog, release.
TEST(Watch, ASlowCallbackThatFallsTooFarBehindEndsTheWatch) {
  SqliteStore store;
  DAL& dal = store.Dal();
  std::promise<void> ready, first_call, release;
  std::shared_future<void> released = release.get_future().share();
  int calls = 0;
  // Declared after the promises and the counter that it captures by reference: the future of
  // std::async joins its thread on destruction, so they outlive the callback.
  std::future<Status> watch = std::async(std::launch::async, [&] {
    return testing_support::WatchMessages(
        dal, Context::Background(), "t",
        [&](const Message&) {
          if (++calls == 1) {
            first_call.set_value();
            released.wait();
          }
          return Ok();
        },
        [&] { ready.set_value(); });
  });
  ready.get_future().wait();
  Message m;
  m.TicketID = "t";
  m.Files = std::vector<std::string>{};
  dal.Feed().PublishMessage(m);
  first_call.get_future().wait();
  // The callback is blocked; the publisher goes on without waiting for it.
  for (int i = 0; i < 10'001; ++i) dal.Feed().PublishMessage(m);
  // By now 10,001 messages have been published behind the one being handled. The callback still
  // returns Ok, so the error checked below comes from the watch itself.
  release.set_value();
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status st = watch.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "watch fell behind");
  EXPECT_EQ(calls, 1) << "nothing of the lost backlog is delivered";
  EXPECT_EQ(dal.Feed().SubscriberCount(), 0u);
}

TEST(Watch, KeepsUpWithABacklogBelowTheBound) {
  SqliteStore store;
  DAL& dal = store.Dal();
  std::promise<void> ready, first_call, release;
  std::shared_future<void> released = release.get_future().share();
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  std::future<Status> watch = std::async(std::launch::async, [&] {
    return testing_support::WatchAllTickets(
        dal, ctx,
        [&](const Ticket&) {
          if (++calls == 1) {
            first_call.set_value();
            released.wait();
          }
          // Call 5,001 is the last item: one from the first publish and 5,000 from the loop.
          // Cancelling here ends the watch, which reports that as ok.
          if (calls == 5'001) ctx.Cancel();
          return Ok();
        },
        [&] { ready.set_value(); });
  });
  ready.get_future().wait();
  Ticket t;
  t.TopMessage.Files = std::vector<std::string>{};
  dal.Feed().PublishTicket(t);
  first_call.get_future().wait();
  for (int i = 0; i < 5'000; ++i) dal.Feed().PublishTicket(t);
  release.set_value();
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status st = watch.get();
  EXPECT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(calls.load(), 5'001);
}

}  // namespace
}  // namespace tovane::dal::testing
