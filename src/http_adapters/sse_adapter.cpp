#include "http_adapters/sse_adapter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "http/streaming.hpp"
#include "metrics/metrics.hpp"
#include "http_adapters/diag.hpp"

namespace tovane::http_adapters {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// "data: " and the text, one such line per line of the text, then the blank
// line that ends the event.
std::string DataFrame(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (;;) {
    auto br = text.find_first_of("\r\n");
    out.append("data: ").append(text.substr(0, br)).push_back('\n');
    if (br == std::string_view::npos) break;
    std::size_t skip = (text[br] == '\r' && br + 1 < text.size() && text[br + 1] == '\n') ? 2 : 1;
    text.remove_prefix(br + skip);
  }
  out.push_back('\n');
  return out;
}

asio::awaitable<void> WriteFrame(http::StreamingWriter& w, const std::string& frame) {
  if (auto st = w.Write(frame); !st) throw std::runtime_error(st.error().message);
  if (auto st = co_await w.Flush(); !st) throw std::runtime_error(st.error().message);
}

// Wakes the stream's coroutine (on its own executor) from any thread: a
// value was queued, the queue closed, or the context ended.
struct Waker {
  explicit Waker(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;

  static std::function<void()> Notifier(const asio::any_io_executor& ex, const std::shared_ptr<Waker>& self) {
    std::weak_ptr<Waker> weak = self;
    return [ex, weak] {
      asio::post(ex, [weak] {
        if (auto w = weak.lock()) w->timer.cancel();
      });
    };
  }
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

asio::awaitable<void> Stream(http::StreamingWriter& w, const Context& ctx, EventQueue& queue,
                             std::chrono::milliseconds ping) {
  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(ex);
  queue.SetNotify(Waker::Notifier(ex, waker));
  CancelRegistration on_end = ctx.OnCancel(Waker::Notifier(ex, waker));
  auto deadline = Clock::now() + ping;
  for (;;) {
    if (ctx.Done()) co_return;
    if (auto value = queue.TryReceive()) {
      deadline = Clock::now() + ping;
      if (std::holds_alternative<Nothing>(*value)) continue;
      if (auto* err = std::get_if<StreamError>(&*value)) {
        co_await WriteFrame(w, DataFrame(err->message));
        co_return;
      }
      const auto& json = std::get<SharedJson>(*value);
      co_await WriteFrame(w, DataFrame(json ? std::string_view(*json) : std::string_view("null")));
      metrics::Count("tovane_stream_frames_total");
      continue;
    }
    if (queue.Closed()) {  // overflowed: the client fell behind
      if (queue.Overflowed()) metrics::Count("tovane_stream_slow_disconnects_total");
      co_return;
    }
    waker->timer.expires_at(deadline);
    auto [ec] = co_await waker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec && !ctx.Done()) {
      co_await SSEPing(w);
      deadline = Clock::now() + ping;
    }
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
    closer.queue = route->emitter(ctx);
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
  if (auto st = w.Write(":ping\n\n"); !st) throw std::runtime_error(st.error().message);
  auto* sw = dynamic_cast<http::StreamingWriter*>(&w);
  if (!sw) throw std::runtime_error("streaming unsupported");
  if (auto st = co_await sw->Flush(); !st) throw std::runtime_error(st.error().message);
}

http::Handler SseWrapper(DataEmitter emitter, SseOptions opts) {
  auto route = std::make_shared<const SseRoute>(SseRoute{std::move(emitter), opts});
  return [route](http::ResponseWriter& w, http::Request& req) { return ServeEvents(route, w, req); };
}

}  // namespace tovane::http_adapters
