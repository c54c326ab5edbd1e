#include "http_adapters/sse_adapter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "http/streaming.hpp"
#include "http_adapters/diag.hpp"
#include "metrics/metrics.hpp"

namespace tovane::http_adapters {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPingFrame = ":ping\n\n";

// What a stream's coroutine waits on: its timer never expires by itself; a
// wake-up (a value, the queue's end, the context's end, a ping falling due)
// cancels the wait. Touched only on the stream's own I/O thread.
class StreamThread;
struct Waker {
  Waker(const asio::any_io_executor& ex, StreamThread& t, std::chrono::milliseconds every)
      : timer(ex), thread(t), ping(every) {}
  asio::steady_timer timer;
  StreamThread& thread;
  std::chrono::milliseconds ping;
  Clock::time_point last_write = Clock::now();
  bool ping_due = false;
};

// The streams of one I/O thread (an Asio service of its context): the
// wake-ups other threads hand over, gathered so that a change reaching many
// streams of this thread costs one post, and one ping timer for them all.
class StreamThread : public asio::execution_context::service {
 public:
  using key_type = StreamThread;
  static inline asio::execution_context::id id;

  explicit StreamThread(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Any thread.
  void Wake(const std::weak_ptr<Waker>& w) {
    bool post = false;
    {
      std::lock_guard lk(mu_);
      pending_.push_back(w);
      if (!scheduled_) post = scheduled_ = true;
    }
    if (post) asio::post(*ex_, [this] { RunWakes(); });
  }

  // The stream's own thread, before its first Wake().
  void Track(const asio::any_io_executor& ex, const std::shared_ptr<Waker>& w) {
    tracked_.push_back(w);
    if (!ticker_) {
      {
        std::lock_guard lk(mu_);
        ex_.emplace(ex);
      }
      ticker_.emplace(ex);
    }
    auto tick = std::max(std::chrono::milliseconds(10), std::min(w->ping / 4, std::chrono::milliseconds(1000)));
    if (tick < tick_ || !ticking_) {
      tick_ = tick;
      Arm();
    }
  }

 private:
  void shutdown() override {
    std::lock_guard lk(mu_);
    pending_.clear();
    tracked_.clear();
    ticker_.reset();
  }

  void RunWakes() {
    std::vector<std::weak_ptr<Waker>> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(pending_);
      scheduled_ = false;
    }
    for (auto& weak : batch)
      if (auto w = weak.lock()) w->timer.cancel();
  }

  void Arm() {
    ticking_ = true;
    ticker_->expires_after(tick_);
    ticker_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      Tick();
    });
  }

  void Tick() {
    auto now = Clock::now();
    std::size_t keep = 0;
    for (std::size_t i = 0; i < tracked_.size(); ++i) {
      auto w = tracked_[i].lock();
      if (!w) continue;
      if (!w->ping_due && now - w->last_write >= w->ping) {
        w->ping_due = true;
        w->timer.cancel();
      }
      tracked_[keep++] = tracked_[i];
    }
    tracked_.resize(keep);
    if (tracked_.empty()) {
      ticking_ = false;
      tick_ = std::chrono::milliseconds::max();
      return;
    }
    Arm();
  }

  std::mutex mu_;
  std::optional<asio::any_io_executor> ex_;  // this context's, set once
  std::vector<std::weak_ptr<Waker>> pending_;
  bool scheduled_ = false;
  std::vector<std::weak_ptr<Waker>> tracked_;
  std::optional<asio::steady_timer> ticker_;
  std::chrono::milliseconds tick_ = std::chrono::milliseconds::max();
  bool ticking_ = false;
};

// Closes the queue however the stream ends (also when the coroutine is
// destroyed without resuming).
struct QueueCloser {
  EventQueuePtr queue;
  ~QueueCloser() {
    if (!queue) return;
    queue->SetNotify(nullptr);
    queue->Close();
  }
};

struct SseRoute {
  DataEmitter emitter;
  SseOptions opts;
};

void Check(const Status& st) {
  if (!st) throw std::runtime_error(st.error().message);
}

asio::awaitable<void> Stream(http::StreamingWriter& w, const Context& ctx, EventQueue& queue,
                             std::chrono::milliseconds ping) {
  auto ex = co_await asio::this_coro::executor;
  auto& thread = asio::use_service<StreamThread>(asio::query(ex, asio::execution::context));
  auto waker = std::make_shared<Waker>(ex, thread, ping);
  thread.Track(ex, waker);
  std::weak_ptr<Waker> weak = waker;
  auto wake = [weak] {
    if (auto w = weak.lock()) w->thread.Wake(weak);
  };
  queue.SetNotify(wake);
  CancelRegistration on_end = ctx.OnCancel(wake);

  // The headers at once: the client knows the stream is open.
  Check(co_await w.Flush());
  waker->last_write = Clock::now();

  std::vector<StreamValue> batch;
  std::vector<std::string> built;  // frames made here (errors, plain records)
  std::vector<std::string_view> pieces;
  for (;;) {
    if (ctx.Done()) co_return;
    batch.clear();
    if (queue.TakeAll(batch) > 0) {
      built.clear();
      pieces.clear();
      built.reserve(batch.size());
      bool last = false;
      for (const auto& value : batch) {
        if (std::holds_alternative<Nothing>(value)) continue;
        if (const auto* frame = std::get_if<Frame>(&value)) {
          pieces.emplace_back(*frame->bytes);
        } else if (const auto* json = std::get_if<SharedJson>(&value)) {
          built.push_back(DataFrame(*json ? std::string_view(**json) : std::string_view("null")));
          pieces.emplace_back(built.back());
        } else {
          built.push_back(DataFrame(std::get<StreamError>(value).message));
          pieces.emplace_back(built.back());
          last = true;
          break;
        }
      }
      if (!pieces.empty()) {
        Check(co_await w.WriteFrames(pieces));
        metrics::Count("tovane_stream_frames_total", {}, pieces.size());
        waker->last_write = Clock::now();
        waker->ping_due = false;
      }
      if (last) co_return;
      if (batch.capacity() > 16) {  // after a replay's burst: an idle stream keeps no large buffers
        batch = {};
        built = {};
        pieces = {};
      }
      continue;
    }
    if (queue.Closed()) {  // overflowed: the client fell behind
      if (queue.Overflowed()) metrics::Count("tovane_stream_slow_disconnects_total");
      co_return;
    }
    if (waker->ping_due) {
      waker->ping_due = false;
      co_await SSEPing(w);
      waker->last_write = Clock::now();
      continue;
    }
    waker->timer.expires_at(asio::steady_timer::time_point::max());
    co_await waker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> ServeEvents(std::shared_ptr<const SseRoute> route, http::ResponseWriter& w, http::Request& req) {
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  auto* sw = dynamic_cast<http::StreamingWriter*>(&w);
  if (!sw) {
    http::Error(w, "flushing is not allowed", 424);
    co_return;
  }
  QueueCloser closer;
  try {
    Context ctx = req.ctx.WithValue(kUrlContextKey, std::string(req.QueryValue("ticket")));
    try {
      closer.queue = route->emitter(ctx);
    } catch (const StreamRefused& refused) {
      h.Del("Content-Type");
      h.Del("Cache-Control");
      h.Del("X-Accel-Buffering");
      h.Set("Retry-After", std::to_string(refused.retry_after_seconds));
      http::Error(w, refused.what(), refused.status);
      co_return;
    }
    if (!closer.queue) {
      http::Error(w, "no token", 401);
      co_return;
    }
    auto open = metrics::Holding("tovane_streams_open", {{"kind", req.path}});
    co_await Stream(*sw, ctx, *closer.queue, route->opts.ping_interval);
  } catch (const std::exception& e) {
    PrintLine(std::string("sse tov err ") + e.what());
  } catch (...) {
    PrintLine("sse tov err unknown fault");
  }
}

}  // namespace

asio::awaitable<void> SSEPing(http::ResponseWriter& w) {
  auto* sw = dynamic_cast<http::StreamingWriter*>(&w);
  if (!sw) {
    if (auto st = w.Write(kPingFrame); !st) throw std::runtime_error(st.error().message);
    throw std::runtime_error("streaming unsupported");
  }
  std::string_view piece = kPingFrame;
  Check(co_await sw->WriteFrames(std::span<const std::string_view>(&piece, 1)));
}

http::Handler SseWrapper(DataEmitter emitter, SseOptions opts) {
  auto route = std::make_shared<const SseRoute>(SseRoute{std::move(emitter), opts});
  return [route](http::ResponseWriter& w, http::Request& req) { return ServeEvents(route, w, req); };
}

}  // namespace tovane::http_adapters
