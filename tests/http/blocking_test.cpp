#include "http/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tovane::http {
namespace {

namespace asio = boost::asio;

// Runs `body` as a coroutine on a fresh io_context until it finishes. The
// pool is stopped, and `settle` run (a test's own answering thread joined),
// before the io_context goes: a thread that has just posted the completion
// may still be inside the io_context's wake-up call when the coroutine has
// already finished there.
template <class F>
void RunCoroutine(WorkPool& pool, F body, const std::function<void()>& settle = {}) {
  asio::io_context io;
  std::exception_ptr fault;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { fault = e; });
  io.run();
  pool.Stop();
  if (settle) settle();
  if (fault) std::rethrow_exception(fault);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCoroutinesThread) {
  WorkPool pool(2);
  std::thread::id io_thread, work_thread, resumed_thread;
  std::string result;
  RunCoroutine(pool, [&]() -> asio::awaitable<void> {
    io_thread = std::this_thread::get_id();
    result = co_await RunBlocking(pool, [&] {
      work_thread = std::this_thread::get_id();
      return std::string("from the pool");
    });
    resumed_thread = std::this_thread::get_id();
  });
  EXPECT_EQ(result, "from the pool");
  EXPECT_NE(work_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
}

TEST(RunBlocking, RethrowsWhatTheFunctionThrows) {
  WorkPool pool(1);
  std::string caught;
  bool void_ran = false;
  RunCoroutine(pool, [&]() -> asio::awaitable<void> {
    co_await RunBlocking(pool, [&] { void_ran = true; });
    try {
      co_await RunBlocking(pool, []() -> int { throw std::invalid_argument("bad input"); });
    } catch (const std::invalid_argument& e) {
      caught = e.what();
    }
  });
  EXPECT_TRUE(void_ran);
  EXPECT_EQ(caught, "bad input");
}

TEST(RunBlocking, TakesMoveOnlyFunctionsAndResults) {
  WorkPool pool(1);
  std::unique_ptr<int> out;
  RunCoroutine(pool, [&]() -> asio::awaitable<void> {
    auto owned = std::make_unique<int>(41);
    out = co_await RunBlocking(pool, [p = std::move(owned)]() mutable {
      ++*p;
      return std::move(p);
    });
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 42);
}

TEST(RunBlocking, AStoppedPoolIsAFault) {
  WorkPool pool(1);
  pool.Stop();
  EXPECT_THROW(RunCoroutine(pool, [&]() -> asio::awaitable<void> { co_await RunBlocking(pool, [] { return 1; }); }),
               std::runtime_error);
}

// Where the answer comes from: inside `start`, from another thread after it
// returned, or from another thread while it may still be running.
TEST(AwaitCompletion, ResumesOnTheCoroutinesThreadWithTheAnswer) {
  enum class From { kInsideStart, kLaterThread, kRacingThread };
  for (From from : {From::kInsideStart, From::kLaterThread, From::kRacingThread}) {
    SCOPED_TRACE(static_cast<int>(from));
    for (int round = 0; round < (from == From::kRacingThread ? 200 : 1); ++round) {
      WorkPool pool(1);
      std::thread::id io_thread, resumed_thread;
      std::string got;
      std::thread answerer;
      RunCoroutine(
          pool,
          [&]() -> asio::awaitable<void> {
            io_thread = std::this_thread::get_id();
            got = co_await AwaitCompletion<std::string>([&](std::function<void(std::string)> answer) {
              switch (from) {
                case From::kInsideStart:
                  answer("at once");
                  break;
                case From::kLaterThread:
                  answerer = std::thread([answer] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    answer("later");
                  });
                  break;
                case From::kRacingThread:
                  answerer = std::thread([answer] { answer("racing"); });
                  break;
              }
            });
            resumed_thread = std::this_thread::get_id();
          },
          [&] {
            if (answerer.joinable()) answerer.join();
          });
      EXPECT_EQ(got, from == From::kInsideStart ? "at once" : from == From::kLaterThread ? "later" : "racing");
      EXPECT_EQ(resumed_thread, io_thread);
    }
  }
}

// An answer given inside `start` goes on without a turn through the
// executor: what was queued before has not run yet.
TEST(AwaitCompletion, AnAnswerInsideStartDoesNotSuspend) {
  asio::io_context io;
  bool queued_ran = false, ran_before_resume = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::post(io, [&] { queued_ran = true; });
        int v = co_await AwaitCompletion<int>([](std::function<void(int)> answer) { answer(7); });
        ran_before_resume = queued_ran;
        EXPECT_EQ(v, 7);
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(queued_ran);
  EXPECT_FALSE(ran_before_resume);
}

// An answer dropped without being called, inside `start` or later, ends the
// waiting coroutine: its frame is destroyed and nothing after the wait runs.
TEST(AwaitCompletion, ADroppedAnswerEndsTheCoroutine) {
  for (bool later : {false, true}) {
    SCOPED_TRACE(later);
    asio::io_context io;
    struct Alive {
      bool* flag;
      ~Alive() { *flag = false; }
    };
    bool alive = true, went_on = false;
    std::function<void(int)> kept;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Alive a{&alive};
          co_await AwaitCompletion<int>([&](std::function<void(int)> answer) {
            if (later) kept = std::move(answer);
          });
          went_on = true;
        },
        asio::detached);
    if (later) asio::post(io, [&] { kept = nullptr; });
    io.run_for(std::chrono::seconds(5));  // a coroutine kept alive would keep the context busy
    EXPECT_FALSE(alive);
    EXPECT_FALSE(went_on);
  }
}

}  // namespace
}  // namespace tovane::http
