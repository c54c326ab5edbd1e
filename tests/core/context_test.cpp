#include "core/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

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

// Registrations ending in any order (first, middle, last, most of them) leave
// exactly the others to run, in the order they were made.
TEST(Context, CallbacksLeftAfterUnregisteringRunInRegistrationOrder) {
  struct Case {
    const char* name;
    std::vector<int> drop;  // indexes of the 10 registrations that end before the cancel
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"first", {0}},
      {"last", {9}},
      {"last three, newest first", {9, 8, 7}},
      {"middle", {4, 5}},
      {"most, oldest first", {0, 1, 2, 3, 4, 5, 6, 8}},
      {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Context c = Context::Background().WithCancel();
    std::vector<int> ran;
    std::vector<CancelRegistration> regs;
    for (int i = 0; i < 10; ++i) regs.push_back(c.OnCancel([&ran, i] { ran.push_back(i); }));
    for (int i : tc.drop) regs[static_cast<std::size_t>(i)].Reset();
    regs.push_back(c.OnCancel([&ran] { ran.push_back(10); }));  // one made after the others ended
    c.Cancel();
    std::vector<int> want;
    for (int i = 0; i <= 10; ++i)
      if (std::find(tc.drop.begin(), tc.drop.end(), i) == tc.drop.end()) want.push_back(i);
    EXPECT_EQ(ran, want);
  }
}

// A registration made through a value child is on its ancestor's
// cancellation: it must still unregister when the child is gone first.
TEST(Context, RegistrationThroughAValueChildUnregistersAfterTheChildIsGone) {
  Context root = Context::Background().WithCancel();
  int hits = 0;
  std::optional<CancelRegistration> reg;
  {
    Context child = root.WithValue("k", 1);
    reg.emplace(child.OnCancel([&hits] { ++hits; }));
  }
  reg.reset();
  root.Cancel();
  EXPECT_EQ(hits, 0);

  Context root2 = Context::Background().WithCancel();
  {
    Context child = root2.WithValue("k", 1).WithValue("j", 2);
    reg.emplace(child.OnCancel([&hits] { ++hits; }));
  }
  root2.Cancel();  // still registered: it runs
  EXPECT_EQ(hits, 1);
}

TEST(Context, DeadlineEndsTheContext) {
  Context c = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(c.Done());
}

TEST(Context, DeadlineIsTheNearestOfTheChain) {
  using namespace std::chrono_literals;
  const auto soon = Context::Clock::now() + 1h;
  const auto later = soon + 1h;
  const Context bg = Context::Background();
  const Context bounded = bg.WithDeadline(soon);
  const struct {
    const char* name;
    Context ctx;
    std::optional<Context::Clock::time_point> want;
  } cases[] = {
      {"background", bg, std::nullopt},
      {"value child", bg.WithValue("k", 1), std::nullopt},
      {"cancel child", bg.WithCancel(), std::nullopt},
      {"deadline child", bounded, soon},
      {"value under a deadline", bounded.WithValue("k", 1), soon},
      {"cancel under a deadline", bounded.WithValue("k", 1).WithCancel(), soon},
      {"a later deadline keeps the earlier", bounded.WithDeadline(later), soon},
      {"a nearer deadline wins", bg.WithDeadline(later).WithDeadline(soon), soon},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ctx.Deadline(), c.want) << c.name;
}

// What a long-lived holder keeps of a request's context: its cancellation
// both ways (an end of the request reaches it, its own Cancel ends the
// request) and its deadline, but not the values stacked on the cancel
// context, which go away with the chain.
TEST(Context, CancellationKeepsTheEndAndTheDeadlineButNotTheValues) {
  using namespace std::chrono_literals;
  const auto soon = Context::Clock::now() + 1h;
  struct Case {
    const char* name;
    bool deadline;
    bool cancel_below_value;  // a value under the cancel context, which stays
  };
  const Case cases[] = {
      {"cancel node", false, false}, {"deadline node", true, false}, {"a value under the cancel node", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    Context base = c.cancel_below_value ? Context::Background().WithValue("under", 1) : Context::Background();
    Context owner = c.deadline ? base.WithDeadline(soon) : base.WithCancel();
    std::optional<Context> chain = owner.WithValue("held", std::move(held)).WithValue("k", std::string("v"));
    Context bare = chain->Cancellation();
    EXPECT_EQ(bare.Value("held"), nullptr);
    EXPECT_EQ(bare.Value("k"), nullptr);
    EXPECT_EQ(bare.ValueAs<int>("under") != nullptr, c.cancel_below_value);
    EXPECT_EQ(bare.Deadline(), c.deadline ? std::optional(soon) : std::nullopt);
    chain.reset();
    EXPECT_TRUE(watch.expired()) << "the values went with the chain";

    int ended = 0;
    auto reg = bare.OnCancel([&ended] { ++ended; });
    EXPECT_FALSE(bare.Done());
    owner.Cancel();
    EXPECT_TRUE(bare.Done());
    EXPECT_EQ(ended, 1);
  }
  // And the other way round: ending the bare one ends the request's.
  Context owner = Context::Background().WithCancel();
  Context chain = owner.WithValue("k", 1);
  chain.Cancellation().Cancel();
  EXPECT_TRUE(chain.Done());
  EXPECT_TRUE(owner.Done());
  // A chain that never ends has the background's.
  Context never = Context::Background().WithValue("k", 1).Cancellation();
  EXPECT_EQ(never.Value("k"), nullptr);
  EXPECT_FALSE(never.Done());
  EXPECT_EQ(never.Deadline(), std::nullopt);
}

TEST(Context, AnEmptyValueHidesNothing) {
  Context c = Context::Background().WithValue("k", 1).WithValue("k", std::any{}).WithCancel();
  ASSERT_NE(c.ValueAs<int>("k"), nullptr);
  EXPECT_EQ(*c.ValueAs<int>("k"), 1);
  EXPECT_EQ(Context::Background().WithCancel().Value(""), nullptr);
}

TEST(Context, WaitForReturnsWhenAnotherThreadCancels) {
  Context c = Context::Background().WithCancel();
  std::thread t([c] { c.Cancel(); });
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(5)));
  t.join();
}

}  // namespace
}  // namespace tovane
