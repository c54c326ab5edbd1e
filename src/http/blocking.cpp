/*
 * Turns callback completion into something a coroutine can await: the suspended coroutine's
 * handler moves into a shared PoolCompletion, and whichever thread finishes the work has it posted
 * back to the coroutine's executor.
 */
#include "http/blocking.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace tovane::http::detail {

namespace asio = boost::asio;

namespace {
template <class Handler>
struct PoolCompletion {
  // The guard reads h before the move because work is declared ahead of handler; keep that order.
  explicit PoolCompletion(Handler h) : work(asio::make_work_guard(h)), handler(std::move(h)) {}
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  Handler handler;

  // Completes on the handler's own executor.
  static void Complete(const std::shared_ptr<PoolCompletion>& self, std::exception_ptr fault) {
    auto ex = self->work.get_executor();
    asio::post(ex, [self, fault]() mutable {
      Handler h = std::move(self->handler);
      // Until here the guard kept the executor's context from running out of work while the task
      // was elsewhere.
      self->work.reset();
      std::move(h)(fault);
    });
  }
};
}  // namespace

asio::awaitable<void> AwaitResume(std::function<void(std::function<void()> resume)> start) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [](auto handler, std::function<void(std::function<void()>)> begin) {
        using Completion = PoolCompletion<decltype(handler)>;
        auto done = std::make_shared<Completion>(std::move(handler));
        // Shared ownership makes this closure copyable although the handler is move-only; dropping
        // the last copy uncalled destroys the waiting coroutine.
        begin([done] { Completion::Complete(done, nullptr); });
      },
      asio::use_awaitable, std::move(start));
}

asio::awaitable<void> RunOnPool(WorkPool& pool, std::function<void()> task) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [&pool](auto handler, std::function<void()> work) {
        using Completion = PoolCompletion<decltype(handler)>;
        auto done = std::make_shared<Completion>(std::move(handler));
        bool queued = pool.Post([done, work = std::move(work)] {
          work();  // never throws: RunBlocking catches inside
          Completion::Complete(done, nullptr);
        });
        // A non-null exception_ptr is rethrown by the co_await, so refusal surfaces in the caller.
        if (!queued) Completion::Complete(done, std::make_exception_ptr(std::runtime_error("work pool is stopped")));
      },
      asio::use_awaitable, std::move(task));
}

}  // namespace tovane::http::detail
