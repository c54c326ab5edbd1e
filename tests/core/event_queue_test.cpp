/*
 * Checks a bounded queue of stream values in two ways: random sends and takes on one thread
 * compared with a model, and blocking calls that a second thread has to release. A blocked sender
 * gives up with false when the queue closes or its context is cancelled, and a blocked receiver
 * wakes for a value. What a helper thread writes is read after its join.
 */
#include "core/event_queue.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tovane::http_adapters {
namespace {

// Values come out in the order they went in, whatever mix of sends and
// takes (one at a time or all at once) interleaves them, with the capacity
// and the queued bytes kept: checked against a plain deque.
TEST(EventQueue, KeepsTheOrderOfItsValuesThroughAnyMixOfSendsAndTakes) {
  for (const unsigned seed : {1u, 7u, 42u}) {
    EventQueue q(5);
    std::deque<std::string> model;
    std::mt19937 rnd(seed);
    int next = 0;
    std::vector<StreamValue> taken;
    for (int step = 0; step < 2000; ++step) {
      // Draws 0 to 2 send, 3 and 4 take one value and 5 takes all, so the run meets both a full
      // and an empty queue.
      const unsigned op = rnd() % 6;
      if (op < 3) {
        // A refused send uses up its number too, so a refused text that slipped in would not match
        // the model's front.
        const std::string text = std::to_string(next++);
        const bool queued = q.TrySend(JsonValue(text));
        ASSERT_EQ(queued, model.size() < 5) << "seed " << seed << " step " << step;
        if (queued) model.push_back(text);
      } else if (op < 5) {
        auto v = q.TryReceive();
        ASSERT_EQ(v.has_value(), !model.empty()) << "seed " << seed << " step " << step;
        if (!v) continue;
        ASSERT_EQ(*std::get<SharedJson>(*v), model.front()) << "seed " << seed << " step " << step;
        model.pop_front();
      } else {
        taken.clear();
        ASSERT_EQ(q.TakeAll(taken), model.size());
        for (const auto& v : taken) {
          ASSERT_EQ(*std::get<SharedJson>(v), model.front()) << "seed " << seed << " step " << step;
          model.pop_front();
        }
      }
      std::size_t bytes = 0;
      for (const auto& m : model) bytes += m.size();
      ASSERT_EQ(q.QueuedBytes(), bytes) << "seed " << seed << " step " << step;
      ASSERT_EQ(q.Room(), 5 - model.size());
    }
  }
}

TEST(EventQueue, CloseReleasesABlockedSenderAtOnce) {
  EventQueue q(1);
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(q.Send(ctx, Nothing{}));
  std::atomic<int> result{-1};
  // The sender may reach Send before or after Close; false is due either way, and the initial -1
  // shows a thread that stored nothing.
  std::thread t([&] { result = q.Send(ctx, Nothing{}) ? 1 : 0; });
  q.Close();
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(q.Offer(Nothing{}));
}

TEST(EventQueue, OfferOnAFullQueueClosesItAsOverflowed) {
  EventQueue q(2);
  int notified = 0;
  q.SetNotify([&] { ++notified; });
  EXPECT_TRUE(q.Offer(JsonValue("1")));
  EXPECT_TRUE(q.Offer(JsonValue("2")));
  EXPECT_FALSE(q.Offer(JsonValue("3")));
  EXPECT_TRUE(q.Overflowed());
  EXPECT_TRUE(q.Closed());
  // Two accepted offers and the overflowing one notify once each, so a reader learns of the
  // closing too.
  EXPECT_EQ(notified, 3);
  auto v = q.TryReceive();  // values queued before the overflow still come out
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*std::get<SharedJson>(*v), "1");
}

TEST(EventQueue, ContextEndReleasesASender) {
  EventQueue q(1);
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(q.Send(ctx, Nothing{}));
  std::thread t([&] { ctx.Cancel(); });
  // The one slot is taken and nobody receives, so only the cancellation can end this call.
  EXPECT_FALSE(q.Send(ctx, Nothing{}));
  t.join();
}

}  // namespace
}  // namespace tovane::http_adapters

namespace tovane::http_adapters {
namespace {

TEST(EventQueue, ABlockedReceiverWakesForSendsAndOffers) {
  EventQueue q(4);
  Context ctx = Context::Background().WithCancel();
  std::optional<StreamValue> got;
  std::thread reader([&] { got = q.Receive(ctx); });
  ASSERT_TRUE(q.Send(ctx, JsonValue("a")));
  // Joining here leaves the queue empty, so the second reader can only get the error offered
  // below.
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*std::get<SharedJson>(*got), "a");
  std::thread reader2([&] { got = q.Receive(ctx); });
  ASSERT_TRUE(q.Offer(StreamError{"no role in profile"}));
  reader2.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<StreamError>(*got).message, "no role in profile");
}

}  // namespace
}  // namespace tovane::http_adapters
