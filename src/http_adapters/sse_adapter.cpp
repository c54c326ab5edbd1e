#include "http_adapters/sse_adapter.hpp"

#include <atomic>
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

#include "core/delivery_lane.hpp"
#include "http/streaming.hpp"
#include "http_adapters/diag.hpp"
#include "metrics/metrics.hpp"

namespace tovane::http_adapters {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPingFrame = ":ping\n\n";

class StreamThread;

// One live stream after its request's coroutines have ended: the handed-over
// socket, the queue (which owns the service's stream record and with it the
// change-feed subscription), the write in flight and the ping slot. Owned by
// its I/O thread's StreamThread; touched only on that thread. It keeps no
// context: the request context's end reaches it through `on_end`, and the
// connection keeps that context until the stream ends it.
struct LiveStream : std::enable_shared_from_this<LiveStream> {
  LiveStream(std::shared_ptr<http::HandedStream> c, EventQueuePtr q, StreamThread& t, const SseOptions& o,
             std::string_view kind)
      : conn(std::move(c)),
        queue(std::move(q)),
        thread(t),
        clock(*o.clock),
        ping(o.ping_interval),
        last_write(clock.Steady()),
        open(metrics::Holding("tovane_streams_open", {{"kind", kind}})) {}

  std::shared_ptr<http::HandedStream> conn;
  EventQueuePtr queue;
  CancelRegistration on_end;
  StreamThread& thread;
  const Clock& clock;
  std::chrono::milliseconds ping;
  std::chrono::steady_clock::time_point last_write;
  std::size_t slot = 0;                  // in the thread's list
  std::atomic<bool> wake_queued{false};  // handed to the thread's next batch of wake-ups already
  std::atomic<bool> gone{false};         // the request context ended
  bool writing = false;
  bool ended = false;
  bool last = false;  // the write in flight ends the stream (an error value)
  metrics::ScopedGauge open;

  void Pump();
  void Ping();
  void Stop();
  void Written(bool ok);
};

// The live streams of one I/O thread (an Asio service of its context). The
// thread is also a delivery lane: the change feed hands it each change once,
// as a batch that offers the change to every stream of this thread that
// subscribed to it; the streams that got something are then written here,
// a slice at a time, each slice a turn of its own so that the requests of
// this thread's other connections are served between slices. Wake-ups from
// other threads (a replay's values) are gathered the same way: a change
// reaching many streams of this thread costs one post. One timer serves them
// all: it pings the streams that wrote nothing for their ping interval and
// disconnects a client whose write has been in flight for the server's write
// limit (the connections keep no timer of their own for that).
class StreamThread : public asio::execution_context::service {
 public:
  using key_type = StreamThread;
  static inline asio::execution_context::id id;

  static constexpr std::size_t kSlice = 64;  // streams written per turn

  explicit StreamThread(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // The lane of this thread; on this thread.
  DeliveryLanePtr Lane(const asio::any_io_executor& ex) {
    Bind(ex);
    return lane_;
  }

  // Any thread. Inside one of this thread's delivery batches the stream just
  // joins the streams to write after the batch.
  void Wake(std::shared_ptr<LiveStream> s) {
    if (t_delivering == this) {
      ready_.push_back(std::move(s));
      return;
    }
    bool post = false;
    {
      std::lock_guard lk(mu_);
      if (!ex_) return;
      pending_.push_back(std::move(s));
      if (!scheduled_) post = scheduled_ = true;
    }
    if (post) asio::post(*ex_, [this] { RunWakes(); });
  }

  // The stream's own thread: from now on this thread keeps the stream.
  void Adopt(const asio::any_io_executor& ex, const std::shared_ptr<LiveStream>& s) {
    Bind(ex);
    s->slot = live_.size();
    live_.push_back(s);
    auto every = s->ping / 4;
    if (auto limit = s->conn->WriteLimit(); limit.count() > 0) every = std::min(every, limit / 4);
    auto tick = std::max(std::chrono::milliseconds(10), std::min(every, std::chrono::milliseconds(1000)));
    if (tick < tick_ || !ticking_) {
      tick_ = tick;
      Arm();
    }
  }

  // The lists a stream's write is made in (this thread's only; empty
  // between writes).
  struct WriteLists {
    std::vector<StreamValue> batch;  // the values taken (shared frames stay alive)
    std::vector<std::string> built;  // frames made here (errors, plain records)
    std::vector<std::string_view> pieces;
    void Clear() {
      batch.clear();
      built.clear();
      pieces.clear();
    }
  };
  WriteLists& Scratch() { return scratch_; }

  // The time on `clock`, read once per turn of writes.
  std::chrono::steady_clock::time_point Now(const Clock& clock) {
    if (!in_turn_) return clock.Steady();
    if (turn_clock_ != &clock) {
      turn_clock_ = &clock;
      turn_now_ = clock.Steady();
    }
    return turn_now_;
  }

  // Frames handed to clients: counted once per turn of writes (the counter
  // is shared by every I/O thread), at once outside a turn.
  void CountFrames(std::size_t n) {
    if (in_turn_) {
      turn_frames_ += n;
      return;
    }
    FramesCounter().Add(n);
  }

  // The stream's own thread, once it ended.
  void Forget(LiveStream& s) {
    if (s.slot >= live_.size() || live_[s.slot].get() != &s) return;
    auto keep = std::move(live_[s.slot]);  // released after the list is mended
    if (s.slot + 1 != live_.size()) {
      live_[s.slot] = std::move(live_.back());
      live_[s.slot]->slot = s.slot;
    }
    live_.pop_back();
    if (live_.capacity() > 64 && live_.size() < live_.capacity() / 4) live_.shrink_to_fit();
  }

 private:
  // The lane handed to the change feed. Batches that arrive while the
  // thread is busy wait together and run in one turn, so a stream that
  // several changes reach before the thread gets to it is written once. It
  // stops when the thread's context shuts down (a batch handed over later is
  // dropped).
  class ThreadLane final : public DeliveryLane, public std::enable_shared_from_this<ThreadLane> {
   public:
    ThreadLane(StreamThread& thread, asio::any_io_executor ex) : thread_(&thread), ex_(std::move(ex)) {}
    void Post(std::function<void()> batch) override {
      {
        std::lock_guard lk(mu_);
        if (thread_) {
          waiting_.push_back(std::move(batch));
          if (!scheduled_) {
            scheduled_ = true;
            asio::post(ex_, [self = shared_from_this()] { self->Run(); });
          }
          return;
        }
      }
      batch = nullptr;  // outside the lock: dropping a batch may close a publication
    }
    void Stop() {
      std::vector<std::function<void()>> dropped;
      {
        std::lock_guard lk(mu_);
        thread_ = nullptr;
        dropped.swap(waiting_);
      }
    }

   private:
    void Run() {
      StreamThread* thread;
      {
        std::lock_guard lk(mu_);
        thread = thread_;
        running_.swap(waiting_);
        scheduled_ = false;
      }
      if (thread) thread->RunBatches(running_);
      running_.clear();
      if (running_.capacity() > 64) running_.shrink_to_fit();
    }

    std::mutex mu_;
    StreamThread* thread_;
    asio::any_io_executor ex_;
    std::vector<std::function<void()>> waiting_;
    bool scheduled_ = false;
    std::vector<std::function<void()>> running_;  // the lane's thread only
  };

  void Bind(const asio::any_io_executor& ex) {
    if (lane_) return;
    {
      std::lock_guard lk(mu_);
      ex_.emplace(ex);
    }
    own_ex_.emplace(ex);
    ticker_.emplace(ex);
    lane_ = std::make_shared<ThreadLane>(*this, ex);
  }

  void shutdown() override {
    std::vector<std::shared_ptr<LiveStream>> live, pending;
    if (lane_) lane_->Stop();
    {
      std::lock_guard lk(mu_);
      pending.swap(pending_);  // let go outside the lock
      ex_.reset();
    }
    pending.clear();
    ready_.clear();
    live.swap(live_);
    ticker_.reset();
    for (auto& s : live) {
      s->ended = true;
      s->queue->SetNotify(nullptr);
      s->queue->Close();
    }
  }

  // Each batch offers one change to this thread's streams; they are written
  // after the last.
  void RunBatches(std::vector<std::function<void()>>& batches) {
    auto* outer = t_delivering;
    t_delivering = this;
    for (auto& batch : batches) {
      batch();
      batch = nullptr;
    }
    t_delivering = outer;
    RunReady();
  }

  void RunWakes() {
    {
      std::lock_guard lk(mu_);
      ready_.insert(ready_.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
      pending_.clear();
      scheduled_ = false;
    }
    RunReady();
  }

  // Writes the next slice of the streams that have something; the rest get
  // the next turn.
  void RunReady() {
    in_turn_ = true;
    for (std::size_t n = 0; next_ready_ < ready_.size() && n < kSlice; ++n) {
      auto s = std::move(ready_[next_ready_++]);
      s->wake_queued.store(false, std::memory_order_release);
      s->Pump();
    }
    in_turn_ = false;
    turn_clock_ = nullptr;
    if (turn_frames_ > 0) {
      FramesCounter().Add(turn_frames_);
      turn_frames_ = 0;
    }
    if (next_ready_ < ready_.size()) {
      if (!ready_posted_) {
        ready_posted_ = true;
        asio::post(*own_ex_, [this] {
          ready_posted_ = false;
          RunReady();
        });
      }
      return;
    }
    ready_.clear();
    next_ready_ = 0;
    if (ready_.capacity() > 1024) ready_.shrink_to_fit();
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
    const auto now = std::chrono::steady_clock::now();
    // Backwards: a stream that ends here moves the last one into its slot,
    // which was already visited.
    for (std::size_t i = live_.size(); i-- > 0;) {
      if (i >= live_.size()) continue;
      auto s = live_[i];
      if (s->writing) {
        // A client that takes nothing for the write limit is disconnected;
        // its write fails and ends the stream.
        s->conn->WriteOverdue(now);
      } else if (s->clock.Steady() - s->last_write >= s->ping) {
        s->Ping();
      }
    }
    if (live_.empty()) {
      ticking_ = false;
      tick_ = std::chrono::milliseconds::max();
      return;
    }
    Arm();
  }

  static inline thread_local StreamThread* t_delivering = nullptr;  // running a delivery batch

  std::mutex mu_;
  std::optional<asio::any_io_executor> ex_;  // this context's, set once
  std::vector<std::shared_ptr<LiveStream>> pending_;
  bool scheduled_ = false;
  // This thread's only.
  std::shared_ptr<ThreadLane> lane_;
  std::optional<asio::any_io_executor> own_ex_;
  std::vector<std::shared_ptr<LiveStream>> ready_;  // to write, from next_ready_ on
  std::size_t next_ready_ = 0;
  bool ready_posted_ = false;
  std::vector<std::shared_ptr<LiveStream>> live_;
  WriteLists scratch_;
  static metrics::CounterSeries& FramesCounter() {
    static metrics::CounterSeries& frames = metrics::Counter("tovane_stream_frames_total");
    return frames;
  }

  bool in_turn_ = false;               // writing the ready streams
  std::uint64_t turn_frames_ = 0;      // frames written in this turn, not yet counted
  const Clock* turn_clock_ = nullptr;  // the clock read in this turn, at turn_now_
  std::chrono::steady_clock::time_point turn_now_;
  std::optional<asio::steady_timer> ticker_;
  std::chrono::milliseconds tick_ = std::chrono::milliseconds::max();
  bool ticking_ = false;
};

// The pieces of one write of the values taken into `lists.batch`: shared
// frames as they are, the other values made into frames here (they live in
// `lists.built`). `last` is set at an error value, which is written and ends
// the stream; nothing after it is.
void MakePieces(StreamThread::WriteLists& lists, bool& last) {
  auto& built = lists.built;
  auto& pieces = lists.pieces;
  // The pieces view the frames made here: room for all of them first. A
  // batch of shared frames (the live case) makes none.
  std::size_t made = 0;
  for (const auto& value : lists.batch)
    made += std::holds_alternative<SharedJson>(value) || std::holds_alternative<StreamError>(value);
  if (made > 0) built.reserve(made);
  for (const auto& value : lists.batch) {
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
      return;
    }
  }
}

// Whatever is queued goes out in one gather write; the stream ends when the
// request context ended, after an error value, or when the queue closed (the
// client fell behind). The values and pieces of a write live in the thread's
// scratch lists only while it is made: the connection copies whatever the
// socket did not take at once, so a stream keeps no buffer of its own.
void LiveStream::Pump() {
  if (ended || writing) return;
  if (gone.load(std::memory_order_acquire)) return Stop();
  auto& scratch = thread.Scratch();
  auto& pieces = scratch.pieces;
  bool closed = false, overflowed = false;
  if (queue->TakeAll(scratch.batch, &closed, &overflowed) > 0) {
    MakePieces(scratch, last);
    if (pieces.empty()) {
      scratch.Clear();
      if (last) return Stop();
      return Pump();
    }
    thread.CountFrames(pieces.size());
    const bool now = conn->Write(pieces, [self = shared_from_this()](bool ok) { self->Written(ok); });
    scratch.Clear();
    if (!now) {
      writing = true;  // Written() comes back
      return;
    }
    last_write = thread.Now(clock);
    // A queue closed by the take has nothing after what went out.
    if (!last && !closed) return;
  }
  scratch.Clear();
  if (last) return Stop();
  if (closed) {  // overflowed: the client fell behind
    if (overflowed) metrics::Count("tovane_stream_slow_disconnects_total");
    return Stop();
  }
}

void LiveStream::Written(bool ok) {
  writing = false;
  last_write = clock.Steady();
  if (!ok || last || ended) return Stop();
  Pump();
}

void LiveStream::Ping() {
  if (ended || writing) return;
  static constexpr std::string_view kPing = kPingFrame;
  if (conn->Write(std::span<const std::string_view>(&kPing, 1),
                  [self = shared_from_this()](bool ok) { self->Written(ok); })) {
    last_write = clock.Steady();
    return;
  }
  writing = true;
}

void LiveStream::Stop() {
  if (!ended) {
    ended = true;
    queue->SetNotify(nullptr);
    queue->Close();
    on_end.Reset();
  }
  if (writing || !conn) return;  // Written() comes back here
  conn->End();
  conn.reset();
  auto self = shared_from_this();  // alive until the end of this call
  thread.Forget(*this);
}

// Closes the queue however the stream ends (also when the coroutine is
// destroyed without resuming) unless a live stream took it over.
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

// The headers at once (the client knows the stream is open), with what the
// producer queued already (a short replay read on this thread) in the same
// write; then the socket goes to the I/O thread's live streams and the
// request's coroutines end. A response that cannot be handed over (a HEAD
// request) ends here, and so does one whose first write ended the stream
// (an error value, or a queue closed already): the server then ends the
// response.
asio::awaitable<void> Stream(http::StreamingWriter& w, const Context& ctx, QueueCloser& closer, const SseOptions& opts,
                             std::string_view kind, StreamThread& thread) {
  {
    // Its own lists: other streams of this thread write while this one's
    // write is under way.
    StreamThread::WriteLists first;
    bool closed = false, overflowed = false, last = false;
    if (closer.queue->TakeAll(first.batch, &closed, &overflowed) > 0) MakePieces(first, last);
    if (first.pieces.empty()) {
      Check(co_await w.Flush());
    } else {
      thread.CountFrames(first.pieces.size());
      Check(co_await w.WriteFrames(first.pieces));
    }
    if (last || closed) {
      if (closed && overflowed) metrics::Count("tovane_stream_slow_disconnects_total");
      co_return;
    }
  }
  auto conn = w.HandOver();
  if (!conn) co_return;
  auto ex = conn->Executor();
  auto live = std::make_shared<LiveStream>(std::move(conn), std::move(closer.queue), thread, opts, kind);
  thread.Adopt(ex, live);
  std::weak_ptr<LiveStream> weak = live;
  // Several changes before the thread gets to the stream cost one wake-up.
  auto wake = [weak] {
    if (auto s = weak.lock())
      if (!s->wake_queued.exchange(true, std::memory_order_acq_rel)) {
        auto& thread = s->thread;
        thread.Wake(std::move(s));
      }
  };
  live->queue->SetNotify(wake);
  live->on_end = ctx.OnCancel([weak, wake] {
    if (auto s = weak.lock()) s->gone.store(true, std::memory_order_release);
    wake();
  });
  live->Pump();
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
    // The stream's changes are delivered on this thread, which also writes
    // the stream once it is handed over.
    auto ex = co_await asio::this_coro::executor;
    auto& thread = asio::use_service<StreamThread>(asio::query(ex, asio::execution::context));
    Context ctx = req.ctx.WithValue(kUrlContextKey, std::string(req.QueryValue("ticket")))
                      .WithValue(kLaneContextKey, thread.Lane(ex));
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
    co_await Stream(*sw, ctx, closer, route->opts, req.path, thread);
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
