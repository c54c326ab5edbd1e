#include "http/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>

namespace tovane::http {
namespace {

namespace asio = boost::asio;

// Runs `body` as a coroutine on a fresh io_context until it finishes. The
// pool is stopped before the io_context goes: a pool thread that has just
// posted the completion may still be inside the io_context's wake-up call
// when the coroutine has already finished there.
template <class F>
void RunCoroutine(WorkPool& pool, F body) {
  asio::io_context io;
  std::exception_ptr fault;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { fault = e; });
  io.run();
  pool.Stop();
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

}  // namespace
}  // namespace tovane::http
