#include "core/event_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tovane::http_adapters {
namespace {

TEST(EventQueue, CloseReleasesABlockedSenderAtOnce) {
  EventQueue q(1);
  Context ctx = Context::Background().WithCancel();
  ASSERT_TRUE(q.Send(ctx, Nothing{}));
  std::atomic<int> result{-1};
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
