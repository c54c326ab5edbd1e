#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tovane {
namespace {

TEST(Context, CancelReachesChildrenButNotParents) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithValue("k", std::string("v")).WithCancel();
  Context other = Context::Background().WithCancel();
  EXPECT_FALSE(child.Done());
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(root.Done());
  Context child2 = root.WithCancel();
  root.Cancel();
  EXPECT_TRUE(child2.Done());
  EXPECT_FALSE(other.Done());
}

TEST(Context, ValuesAreFoundThroughTheChainNearestFirst) {
  Context c = Context::Background().WithValue("a", 1).WithCancel().WithValue("a", 2).WithValue("b", std::string("x"));
  ASSERT_NE(c.ValueAs<int>("a"), nullptr);
  EXPECT_EQ(*c.ValueAs<int>("a"), 2);
  EXPECT_EQ(*c.ValueAs<std::string>("b"), "x");
  EXPECT_EQ(c.Value("missing"), nullptr);
  EXPECT_EQ(c.ValueAs<std::string>("a"), nullptr);  // another type
}

TEST(Context, OnCancelRunsOnceAndRegistrationUnregisters) {
  Context c = Context::Background().WithCancel();
  std::atomic<int> hits{0}, removed{0};
  auto r1 = c.OnCancel([&] { ++hits; });
  {
    auto r2 = c.OnCancel([&] { ++removed; });
  }
  c.Cancel();
  c.Cancel();
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  auto late = c.OnCancel([&] { ++hits; });  // already ended: runs at once
  EXPECT_EQ(hits.load(), 2);
}

TEST(Context, DeadlineEndsTheContext) {
  Context c = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(c.Done());
}

TEST(Context, WaitForReturnsWhenAnotherThreadCancels) {
  Context c = Context::Background().WithCancel();
  std::thread t([c] { c.Cancel(); });
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(5)));
  t.join();
}

}  // namespace
}  // namespace tovane
