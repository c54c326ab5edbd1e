// The two event streams: the ticket feed (GetList) and the conversation of one
// ticket (Subscribe).
//
// Each stream is one Stream record. The emitter returns a handle to its queue
// that also keeps the record alive, so the record (and with it the stream's
// change-feed subscription and its producer state) goes away when the
// event-stream adapter lets go of the queue; the subscription also ends at
// once when the request context ends.
//
// No thread ever waits for a client. The producers run as short jobs on the
// work pool: the role and ticket lookups, the first list, then the replay one
// page at a time. With a store that answers inline (dal::DAL::LookupsInline)
// a conversation's lookups and its first, short page run on the request's
// own thread instead, before its headers go out, and only a longer replay
// goes on on the pool. A job queues what fits in the stream's queue and, when more
// is to come, leaves a callback with the queue (EventQueue::WhenRoom) that
// queues the next job once the client has taken enough; a replay therefore
// holds at most a couple of pages in memory, whatever the conversation's
// length. A client that takes nothing for the stall limit has its queue closed
// as overflowed (and the server disconnects a client whose writes stall). The
// live phase holds no thread either: the stream subscribes on its delivery
// lane (its connection's I/O thread, when the adapter names one), where the
// feed calls a Relay, which Offer()s the change's shared frame to the queue
// and never waits; a client that falls too far behind has its queue closed as
// overflowed and reconnects.
//
// Nothing is lost between the first read and the live phase: the job
// subscribes before it reads, the Relay holds the changes that arrive in the
// meantime, and after the read they are handed on in commit order, leaving
// out each change whose record the read already delivered in that very form.
// Nothing is repeated either, although the store publishes a change after it
// answered its writer (so a read may see a row whose change is published
// later): after its last read the job notes the store's last publication mark
// and goes live only once every change up to that mark has been published,
// i.e. is held; a held change under the mark that the read delivered is left
// out, one above it came after the read and is delivered.
//
// A session may hold max_streams_per_session streams at once; the next one is
// refused until one of them ends.
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/delivery_lane.hpp"
#include "core/json.hpp"
#include "eventlog/privacy.hpp"
#include "service/streams.hpp"
#include "service/ticket_ops.hpp"

namespace tovane::service {

using jwt::SessionOf;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The stall timer looks at its clock at least this often, so that a clock
// other than the system's (a test's) is followed too.
constexpr auto kStallCheck = std::chrono::milliseconds(250);

constexpr const char* kQueueClosed = "stream closed";
constexpr const char* kFellBehind = "stream fell behind";
constexpr int kRetryAfterSeconds = 5;
// The bytes of JSON a page read on the request's thread holds at most.
constexpr std::size_t kInlinePageBytes = 64u << 10;

// Records compared as the store keeps them: times to the millisecond (a
// freshly written record carries the clock's full resolution, a record read
// back does not), an absent file list like an empty one.
model::Message Stored(model::Message m) {
  m.CreatedAt = m.CreatedAt.TruncatedToMillis();
  if (!m.Files) m.Files.emplace();
  return m;
}

model::Ticket Stored(model::Ticket t) {
  t.CreatedAt = t.CreatedAt.TruncatedToMillis();
  t.UpdatedAt = t.UpdatedAt.TruncatedToMillis();
  t.TopMessage = Stored(std::move(t.TopMessage));
  return t;
}

const model::Message& RecordOf(const dal::MessageChange& c) { return c.message; }
const model::Ticket& RecordOf(const dal::TicketChange& c) { return c.ticket; }

template <class Change>
StreamValue ValueOf(const Change& c) {
  if (c.frame) return Frame{c.json, c.frame};
  return c.json;
}

// Between a change-feed subscription and a stream's queue. Until the stream
// goes live the changes are held back; afterwards each is offered to the
// queue as it comes. Called by the feed (one delivery at a time per
// subscription) and by the stream's jobs (one at a time).
template <class Change>
class Relay {
 public:
  using Record = std::decay_t<decltype(RecordOf(std::declval<const Change&>()))>;
  // Called once, where the change was delivered (the stream's lane), when a
  // live offer fails: `fell_behind` is true when the client fell behind,
  // false when the stream had already ended. A plain function with the
  // service's shared printer: a relay lives as long as its stream, and
  // holds no closure of its own.
  using LiveFailure = void (*)(const LinePrinter& print, bool fell_behind);

  Relay(EventQueuePtr queue, std::size_t backlog_limit, std::shared_ptr<const LinePrinter> print,
        LiveFailure on_live_failure, bool live)
      : queue_(std::move(queue)),
        backlog_limit_(backlog_limit),
        print_(std::move(print)),
        on_live_failure_(on_live_failure),
        live_(live) {}

  void OnChange(const Change& change) {
    // Once live, always live: a live stream's changes take no lock here.
    if (!live_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (!live_.load(std::memory_order_relaxed)) {
        if (backlog_overflowed_) return;
        if (held_.size() >= backlog_limit_) {
          backlog_overflowed_ = true;
          held_.clear();
        } else {
          held_.push_back(change);
        }
        return;
      }
    }
    if (!queue_->Offer(ValueOf(change)) && !live_failed_.exchange(true)) {
      if (on_live_failure_) on_live_failure_(*print_, queue_->Overflowed());
    }
  }

  // The feed ended the subscription (the store may have missed changes). A
  // stream not yet live fails its switch to live as one that fell behind; a
  // live stream is closed. Either way the client reconnects and reads again.
  void OnEnded() {
    {
      std::lock_guard lock(mu_);
      if (!live_.load(std::memory_order_relaxed)) {
        backlog_overflowed_ = true;
        held_.clear();
        return;
      }
    }
    queue_->Close();
  }

  enum class Held { kLive, kBatch, kFellBehind };

  // The changes held so far (into `out`), or, when none are, the switch to
  // the live phase.
  Held TakeHeld(std::vector<Change>& out) {
    std::lock_guard lock(mu_);
    if (backlog_overflowed_) return Held::kFellBehind;
    if (held_.empty()) {
      live_.store(true, std::memory_order_release);
      return Held::kLive;
    }
    out.swap(held_);
    return Held::kBatch;
  }

 private:
  const EventQueuePtr queue_;
  const std::size_t backlog_limit_;
  const std::shared_ptr<const LinePrinter> print_;
  const LiveFailure on_live_failure_;
  std::mutex mu_;
  std::atomic<bool> live_;  // set under mu_, read without it once set
  bool backlog_overflowed_ = false;
  std::vector<Change> held_;
  std::atomic<bool> live_failed_{false};
};

// The way from the first read to the live phase: the held changes, handed on
// as the queue has room, except those the client already has.
template <class Change>
struct GoLive {
  using Record = typename Relay<Change>::Record;
  std::shared_ptr<Relay<Change>> relay;
  std::unordered_map<std::string, Record> sent;  // what the first read delivered, as stored
  std::vector<Change> batch;
  std::size_t next = 0;
  // The store's last publication mark after the last read: every change the
  // reads may have seen is under it.
  std::uint64_t horizon = 0;
  bool caught_up = false;

  enum class Step { kLive, kWaiting, kClosed, kFellBehind, kAwaitingFeed };

  // `catch_up` is true when every change up to `horizon` is published, or
  // else arranges for the stream's next step once it is.
  Step Pump(EventQueue& q, const std::function<bool(std::uint64_t)>& catch_up) {
    for (;;) {
      for (; next < batch.size(); ++next) {
        if (!q.TrySend(ValueOf(batch[next]))) return q.Closed() ? Step::kClosed : Step::kWaiting;
      }
      batch.clear();
      next = 0;
      if (!caught_up) {
        if (!catch_up(horizon)) return Step::kAwaitingFeed;
        caught_up = true;
      }
      auto held = relay->TakeHeld(batch);
      if (held == Relay<Change>::Held::kLive) return Step::kLive;
      if (held == Relay<Change>::Held::kFellBehind) return Step::kFellBehind;
      // A record may have changed several times while the read ran; every
      // change up to the last one that matches what the read delivered is
      // older than (or equal to) what the client has. A change marked above
      // the horizon was written after the read.
      std::unordered_map<std::string, std::size_t> last_match;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].mark > horizon) continue;
        const Record& rec = RecordOf(batch[i]);
        auto it = sent.find(rec.ID);
        if (it != sent.end() && it->second == Stored(rec)) last_match[rec.ID] = i;
      }
      std::vector<Change> keep;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        auto it = last_match.find(RecordOf(batch[i]).ID);
        if (it != last_match.end() && i <= it->second) continue;
        keep.push_back(std::move(batch[i]));
      }
      batch.swap(keep);
    }
  }
};

DeliveryLanePtr LaneOf(const Context& ctx) {
  const auto* lane = ctx.ValueAs<DeliveryLanePtr>(kLaneContextKey);
  return lane ? *lane : nullptr;
}

std::string RenderClaims(const jwt::JwtAdapter* claims) {
  if (!claims) return "<nil>";
  std::string out = "&{";
  out += claims->ID + " " + claims->Session + " " + claims->User + " " + std::to_string(claims->Tariff) + " " +
         std::to_string(claims->Created) + " " + std::to_string(claims->LastSeen) + "}";
  return out;
}

}  // namespace

// The open streams of each session, and the stall time limits of streams
// that wait for their client (one thread, asleep while none waits).
struct Streams::StreamBook {
  std::mutex mu;
  std::unordered_map<std::string, std::size_t> per_session;

  std::condition_variable cv;
  explicit StreamBook(const Clock& c) : clock(c) {}

  const Clock& clock;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> deadlines;
  std::unordered_map<std::uint64_t, SteadyTime> deadline_at;
  std::uint64_t next_id = 1;
  bool stopping = false;
  std::thread timer;

  // The service's way to queue a stream job; cleared when the service shuts
  // down, so that a queue that reports room later (its adapter outlived the
  // service) starts nothing.
  std::mutex post_mu;
  std::function<bool(std::function<void()>)> post;

  bool Post(std::function<void()> job) {
    std::lock_guard lock(post_mu);
    return post && post(std::move(job));
  }
  void StopPosting() {
    std::lock_guard lock(post_mu);
    post = nullptr;
  }

  ~StreamBook() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (timer.joinable()) {
      if (timer.get_id() == std::this_thread::get_id()) {
        timer.detach();
      } else {
        timer.join();
      }
    }
  }

  std::size_t Open() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [session, count] : per_session) n += count;
    return n;
  }

  bool Acquire(const std::string& session, std::size_t limit) {
    std::lock_guard lock(mu);
    auto& n = per_session[session];
    if (n >= limit) {
      if (n == 0) per_session.erase(session);
      return false;
    }
    ++n;
    return true;
  }
  void Release(const std::string& session) {
    std::lock_guard lock(mu);
    auto it = per_session.find(session);
    if (it == per_session.end()) return;
    if (--it->second == 0) per_session.erase(it);
  }

  std::uint64_t AddDeadline(SteadyTime at, std::function<void()> fn) {
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_id++;
      deadlines.emplace(std::make_pair(at, id), std::move(fn));
      deadline_at.emplace(id, at);
      if (!timer.joinable()) timer = std::thread([this] { Run(); });
    }
    cv.notify_all();
    return id;
  }
  void CancelDeadline(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = deadline_at.find(id);
    if (it == deadline_at.end()) return;
    deadlines.erase(std::make_pair(it->second, id));
    deadline_at.erase(it);
  }

  void Run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (deadlines.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = deadlines.begin();
      if (const auto now = clock.Steady(); now < first->first.first) {
        cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(first->first.first - now, kStallCheck));
        continue;
      }
      auto fn = std::move(first->second);
      deadline_at.erase(first->first.second);
      deadlines.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

Streams::Streams(dal::DAL& tickets, const Admission& admission, WorkPool& work, StreamOptions options,
                 LinePrinter print)
    : dal(tickets), admission_(admission), work_(work), options_(options), print_line_(std::move(print)) {}

void Streams::StopJobs() {
  {
    std::lock_guard lock(tasks_mu_);
    shutting_down_ = true;
  }
  stopStreamJobs();
}

void Streams::WaitJobs() {
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

std::size_t Streams::PendingJobs() const {
  std::lock_guard lock(tasks_mu_);
  return tasks_;
}

bool Streams::enterTask() {
  std::lock_guard lock(tasks_mu_);
  if (shutting_down_) return false;
  ++tasks_;
  return true;
}

void Streams::leaveTask() {
  // Notified under the lock: the record may go away as soon as WaitJobs
  // sees the count reach zero.
  std::lock_guard lock(tasks_mu_);
  --tasks_;
  tasks_cv_.notify_all();
}

bool Streams::post(std::function<void()> job) {
  if (!enterTask()) return false;
  bool posted = work_.Post([this, job = std::move(job)] {
    TaskLeave leave{this};
    job();
  });
  if (!posted) leaveTask();
  return posted;
}

bool Streams::runHere(const std::function<void()>& job) {
  if (!enterTask()) return false;
  TaskLeave leave{this};
  job();
  return true;
}

void Streams::print(const std::string& line) const { print_line_(line); }

std::shared_ptr<Streams::StreamBook> Streams::makeStreamBook(const Clock& clock) {
  return std::make_shared<StreamBook>(clock);
}

std::size_t Streams::Open() const { return book_->Open(); }

void Streams::stopStreamJobs() { book_->StopPosting(); }

// One event stream: its cancellation, its queue, its producer's state and,
// once the job has made it, its change-feed subscription.
struct Streams::Stream {
  Stream(const Context& c, std::size_t capacity, std::shared_ptr<StreamBook> b, std::string s)
      : ctx(c.Cancellation()),
        queue(std::make_shared<EventQueue>(capacity)),
        book(std::move(b)),
        session(std::move(s)),
        lane(LaneOf(c)) {}

  // The request's cancellation and deadline, without its values: what the
  // stream reads of them (claims, ticket, lane) is read once at its start,
  // and a stream that lives for hours keeps none of the rest (value nodes,
  // the claims) behind.
  const Context ctx;
  const EventQueuePtr queue;
  const std::shared_ptr<StreamBook> book;
  const std::string session;  // counted in the book
  // The thread the stream's changes are delivered on (its connection's),
  // when the adapter named one.
  const DeliveryLanePtr lane;

  std::mutex mu;
  bool ended = false;
  std::shared_ptr<dal::Subscription> subscription;
  CancelRegistration on_cancel;
  // The producer's state between its jobs (a Conversation or a FeedStart);
  // only the stream's jobs touch it, one at a time.
  std::shared_ptr<void> producer;
  // The relay the subscription's sinks call (by plain pointer: the
  // subscription ends, in End(), before the record lets go of it).
  std::shared_ptr<void> relay;

  template <class R>
  R* Keep(const std::shared_ptr<R>& r) {
    relay = r;
    return r.get();
  }

  ~Stream() {
    End();
    book->Release(session);
  }

  // Keeps `sub` for the stream's life; cancels it at once when the stream has
  // already ended.
  void Attach(std::shared_ptr<dal::Subscription> sub) {
    {
      std::lock_guard lock(mu);
      if (!ended) {
        subscription = std::move(sub);
        return;
      }
    }
    sub->Cancel();
  }

  // Ends the live phase: no change reaches the queue afterwards.
  void End() {
    std::shared_ptr<dal::Subscription> sub;
    {
      std::lock_guard lock(mu);
      ended = true;
      sub.swap(subscription);
    }
    if (sub) sub->Cancel();
  }
};

EventQueuePtr Streams::startStream(const Context& ctx, std::function<void(const std::shared_ptr<Stream>&)> job,
                                   bool here) {
  auto claims = SessionOf(ctx);
  std::string session = claims ? claims->Session : std::string();
  if (!book_->Acquire(session, std::max<std::size_t>(1, options_.max_streams_per_session))) {
    print("too many streams for session " + eventlog::Private(session));
    throw StreamRefused(429, "too many open streams for this session", kRetryAfterSeconds);
  }
  auto stream = std::make_shared<Stream>(ctx, options_.stream_queue, book_, std::move(session));
  std::weak_ptr<Stream> weak = stream;
  stream->on_cancel = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) s->End();
  });
  const bool started = here ? runHere([&] { job(stream); }) : post([stream, job = std::move(job)] { job(stream); });
  if (!started) {
    print("service is shutting down");
    return nullptr;
  }
  // The handle points at the queue and owns the whole stream record.
  return EventQueuePtr(stream, stream->queue.get());
}

// Queues `next` on the pool once the stream's queue has room for `values`
// values (and holds at most a page of bytes). A client that takes nothing for
// the stall limit has its queue closed as overflowed instead, which ends its
// stream (`next` then runs and finds the queue closed).
void Streams::waitRoom(const std::shared_ptr<Stream>& stream, std::size_t values,
                       std::function<void(const std::shared_ptr<Stream>&)> next) {
  std::weak_ptr<Stream> weak = stream;
  auto book = book_;
  std::uint64_t deadline = book->AddDeadline(book->clock.Steady() + options_.stall_limit, [weak] {
    if (auto s = weak.lock()) s->queue->CloseOverflowed();
  });
  {
    std::lock_guard lock(book->post_mu);
    if (!book->post) book->post = [this](std::function<void()> job) { return post(std::move(job)); };
  }
  stream->queue->WhenRoom(values, options_.replay_page_bytes, [book, deadline, weak, next = std::move(next)] {
    book->CancelDeadline(deadline);
    auto s = weak.lock();
    if (!s) return;
    (void)book->Post([s, next] { next(s); });
  });
}

// True when every change up to `mark` has been published; otherwise false,
// and `next` is queued on the pool once it has been.
bool Streams::waitPublished(const std::shared_ptr<Stream>& stream, std::uint64_t mark,
                            std::function<void(const std::shared_ptr<Stream>&)> next) {
  std::weak_ptr<Stream> weak = stream;
  auto book = book_;
  {
    std::lock_guard lock(book->post_mu);
    if (!book->post) book->post = [this](std::function<void()> job) { return post(std::move(job)); };
  }
  return dal.Feed().WhenPublished(mark, [book, weak, next = std::move(next)] {
    auto s = weak.lock();
    if (!s) return;
    (void)book->Post([s, next] { next(s); });
  });
}

// Queues one last value (an error), waiting for room without a thread;
// `on_closed` runs when the stream ended before it could be queued.
void Streams::sendLast(const std::shared_ptr<Stream>& stream, StreamValue value, std::function<void()> on_closed) {
  if (stream->queue->TrySend(value)) return;
  if (stream->queue->Closed() || stream->ctx.Done()) {
    if (on_closed) on_closed();
    return;
  }
  waitRoom(stream, 1, [this, value = std::move(value), on_closed](const std::shared_ptr<Stream>& s) {
    sendLast(s, value, on_closed);
  });
}

// ---- Ticket feed ----

// A member's feed on its way to the live phase: the first list, then the
// changes held meanwhile.
struct Streams::FeedStart {
  std::optional<StreamValue> first;
  GoLive<dal::TicketChange> live;
  std::function<void(const char*)> closed;
};

EventQueuePtr Streams::GetList(const Context& ctx) {
  try {
    auto claims = SessionOf(ctx);
    if (!claims) return nullptr;
    return startStream(ctx, [this, claims](const std::shared_ptr<Stream>& s) { feedJob(s, *claims); });
  } catch (const StreamRefused&) {
    throw;
  } catch (const std::exception& e) {
    print(e.what());
    return nullptr;
  }
}

void Streams::feedJob(const std::shared_ptr<Stream>& stream, const jwt::JwtAdapter& claims) {
  if (claims.User.empty()) return unauthorizedTickets(stream, claims.Session);
  std::string role;
  auto r = admission_.RoleOf(stream->ctx, claims.User);
  if (r) {
    role = *r;
  } else {
    print("TOV ERR " + r.error().message);
  }
  // Printed before the error is queued: a reader that has the error sees
  // the line.
  print("ALL TICKETS Sess  " + claims.User + " " + role);
  if (!r) hasNoRole(stream);
  if (IsStaffRole(role)) return allTickets(stream);
  userTickets(stream, claims.User);
}

void Streams::hasNoRole(const std::shared_ptr<Stream>& stream) {
  sendLast(stream, StreamError{"no role in profile"}, nullptr);
}

void Streams::allTickets(const std::shared_ptr<Stream>& stream) {
  auto relay = std::make_shared<Relay<dal::TicketChange>>(
      stream->queue, options_.replay_backlog, shared_print_,
      [](const LinePrinter& out, bool fell_behind) {
        out(std::string("AllTicketsRec ") + (fell_behind ? kFellBehind : kQueueClosed));
      },
      /*live=*/true);
  auto* r = stream->Keep(relay);
  stream->Attach(dal.Feed().SubscribeAllTickets([r](const dal::TicketChange& c) { r->OnChange(c); },
                                                [r] { r->OnEnded(); }, stream->lane));
}

void Streams::userTickets(const std::shared_ptr<Stream>& stream, const std::string& user) {
  LinePrinter out = print_line_;
  auto closed = [out](const char* why) { out(std::string("USERTICKS ") + why); };
  auto relay = std::make_shared<Relay<dal::TicketChange>>(
      stream->queue, options_.replay_backlog, shared_print_,
      [](const LinePrinter& out, bool fell_behind) {
        out(std::string("USERTICKS ") + (fell_behind ? kFellBehind : kQueueClosed));
      },
      /*live=*/false);
  auto* r = stream->Keep(relay);
  stream->Attach(dal.Feed().SubscribeUserTickets(
      user, [r](const dal::TicketChange& c) { r->OnChange(c); }, [r] { r->OnEnded(); }, stream->lane));

  auto first = dal.YieldUserTickets(stream->ctx, user, 20);
  if (!first) {
    sendLast(stream, StreamError{"cannot get tickets:" + first.error().message}, [closed] { closed(kQueueClosed); });
    return stream->End();
  }
  auto start = std::make_shared<FeedStart>();
  start->live.relay = relay;
  start->live.horizon = dal.Feed().Reserved();
  start->closed = closed;
  if (first->Data && !first->Data->empty()) {
    GetTicketsResp resp{first->Data, first->Count};
    start->first = StreamValue(JsonValue(json::EncodeJson(ToJson(resp))));
    for (const auto& t : *first->Data) start->live.sent.emplace(t.ID, Stored(t));
  }
  stream->producer = start;
  feedStep(stream);
}

void Streams::feedStep(const std::shared_ptr<Stream>& stream) {
  auto& st = *std::static_pointer_cast<FeedStart>(stream->producer);
  auto& q = *stream->queue;
  if (st.first) {
    if (!q.TrySend(*st.first)) {
      if (q.Closed() || stream->ctx.Done()) {
        st.closed(kQueueClosed);
        return stream->End();
      }
      return waitRoom(stream, 1, [this](const std::shared_ptr<Stream>& s) { feedStep(s); });
    }
    st.first.reset();
  }
  auto again = [this](const std::shared_ptr<Stream>& s) { feedStep(s); };
  switch (st.live.Pump(q, [&](std::uint64_t mark) { return waitPublished(stream, mark, again); })) {
    case GoLive<dal::TicketChange>::Step::kLive:
      stream->producer.reset();
      return;
    case GoLive<dal::TicketChange>::Step::kAwaitingFeed:
      return;
    case GoLive<dal::TicketChange>::Step::kWaiting:
      return waitRoom(stream, 1, [this](const std::shared_ptr<Stream>& s) { feedStep(s); });
    case GoLive<dal::TicketChange>::Step::kClosed:
      st.closed(kQueueClosed);
      return stream->End();
    case GoLive<dal::TicketChange>::Step::kFellBehind:
      sendLast(stream, StreamError{"cannot watch tickets"}, [c = st.closed] { c(kQueueClosed); });
      return stream->End();
  }
}

void Streams::unauthorizedTickets(const std::shared_ptr<Stream>& stream, const std::string& session) {
  auto own = dal.GetTickets4Sess(stream->ctx, session);
  if (!own) {
    sendLast(stream, StreamError{"no tickets for session"}, nullptr);
    return;
  }
  if (!own->Data || own->Data->empty()) return;
  GetTicketsResp resp{own->Data, own->Count};
  sendLast(stream, JsonValue(json::EncodeJson(ToJson(resp))), nullptr);
}

// ---- Conversation stream ----

// A conversation on its way to the live phase: where the replay stands and
// what it delivered.
struct Streams::Conversation {
  Caller caller = Caller::kVisitor;
  std::string ticket;
  dal::MessageCursor cursor;
  bool replayed = false;
  // The next page is the first, read on the request's own thread.
  bool first_here = false;
  GoLive<dal::MessageChange> live;
  std::function<void(const std::string&)> panic;
};

EventQueuePtr Streams::Subscribe(const Context& ctx) {
  auto claims = SessionOf(ctx);
  print("SESS Subsc " + eventlog::Private(RenderClaims(claims.get())));
  const auto* url = ctx.ValueAs<std::string>(kUrlContextKey);
  std::string ticket = url ? *url : std::string();
  if (!claims) return nullptr;
  // With a store that answers inline (local reads of microseconds, on a
  // connection of the calling thread's own), the lookups and the first page
  // run here, on the request's thread: a short conversation is queued before
  // the stream's headers go out, and goes out with them. A longer one goes
  // on on the pool.
  const bool here = options_.inline_page > 0 && dal.LookupsInline();
  return startStream(
      ctx,
      [this, claims, ticket, here](const std::shared_ptr<Stream>& s) { conversationJob(s, *claims, ticket, here); },
      here);
}

void Streams::conversationJob(const std::shared_ptr<Stream>& stream, const jwt::JwtAdapter& claims,
                              const std::string& ticket, bool here) {
  if (claims.User.empty()) return conversation(stream, Caller::kVisitor, claims, ticket, here);
  auto role = admission_.RoleOf(stream->ctx, claims.User);
  if (!role) hasNoRole(stream);
  bool staff = role && IsStaffRole(*role);
  conversation(stream, staff ? Caller::kStaff : Caller::kMember, claims, ticket, here);
}

void Streams::conversation(const std::shared_ptr<Stream>& stream, Caller caller, const jwt::JwtAdapter& claims,
                           const std::string& ticket, bool here) {
  const Context& ctx = stream->ctx;
  if (caller == Caller::kVisitor && !dal.GetTicket4Sess(ctx, ticket, claims.Session)) {
    sendLast(stream, StreamError{"no tickets 4 session"}, nullptr);
    return stream->End();
  }
  if (caller == Caller::kMember && !dal.GetTicket4User(ctx, ticket, claims.User)) {
    sendLast(stream, StreamError{"no tickets 4 user"}, nullptr);
    return stream->End();
  }

  LinePrinter out = print_line_;
  // A member's stream that finds its queue closed says so.
  auto panic = [out, caller](const std::string& why) {
    if (caller == Caller::kMember) out("tovane panic " + why);
  };
  auto relay = std::make_shared<Relay<dal::MessageChange>>(
      stream->queue, options_.replay_backlog, shared_print_,
      caller == Caller::kMember ? Relay<dal::MessageChange>::LiveFailure([](const LinePrinter& print, bool fell_behind) {
        print(fell_behind ? std::string("4 ") + kFellBehind : std::string("tovane panic ") + kQueueClosed);
      })
                                : [](const LinePrinter& print, bool fell_behind) {
                                    if (fell_behind) print(std::string("4 ") + kFellBehind);
                                  },
      /*live=*/false);
  auto* r = stream->Keep(relay);
  stream->Attach(dal.Feed().SubscribeMessages(
      ticket, [r](const dal::MessageChange& c) { r->OnChange(c); }, [r] { r->OnEnded(); }, stream->lane));

  auto conv = std::make_shared<Conversation>();
  conv->caller = caller;
  conv->ticket = ticket;
  conv->live.relay = relay;
  conv->panic = panic;
  conv->first_here = here;
  stream->producer = conv;
  conversationStep(stream);
}

// One step of a conversation: the next page of the replay (what is stored, in
// the store's order), or the held changes once the replay is over.
void Streams::conversationStep(const std::shared_ptr<Stream>& stream) {
  auto& st = *std::static_pointer_cast<Conversation>(stream->producer);
  auto& q = *stream->queue;
  const Context& ctx = stream->ctx;
  auto again = [this](const std::shared_ptr<Stream>& s) { conversationStep(s); };
  if (q.Closed() || ctx.Done()) {
    st.panic(kQueueClosed);
    return stream->End();
  }

  if (!st.replayed) {
    // The page read on the request's thread is a short one.
    const bool here = std::exchange(st.first_here, false);
    const std::size_t limit = here ? options_.inline_page : options_.replay_page;
    const std::size_t max_bytes =
        here ? std::min(options_.replay_page_bytes, kInlinePageBytes) : options_.replay_page_bytes;
    const std::size_t page = std::min(q.Room(), std::max<std::size_t>(1, limit));
    if (page == 0) return waitRoom(stream, 1, again);
    std::size_t got = 0, bytes = 0;
    bool closed = false, page_full = false;
    auto yield = [&](const model::Message& m) -> Status {
      auto encoded = std::make_shared<const std::string>(json::EncodeJson(model::ToJson(m)));
      const std::size_t size = encoded->size();
      if (!q.TrySend(FrameOf(std::move(encoded)))) {
        closed = true;
        return Error(ErrorKind::kCanceled, kQueueClosed);
      }
      st.cursor = dal::MessageCursor{true, m.CreatedAt.Millis(), m.ID};
      st.live.sent.insert_or_assign(m.ID, Stored(m));
      if (st.caller == Caller::kVisitor) print("OOOOOOLd");
      ++got;
      bytes += size;
      if (bytes < max_bytes) return Ok();
      page_full = true;
      return Error(ErrorKind::kCanceled, "page full");
    };
    Status replay = here ? dal.YieldMessagesAfterInline(ctx, st.ticket, st.cursor, page, yield)
                         : dal.YieldMessagesAfter(ctx, st.ticket, st.cursor, page, yield);
    if (closed || ctx.Done()) {
      st.panic(kQueueClosed);
      return stream->End();
    }
    if (!replay && !page_full) {
      if (st.caller != Caller::kVisitor) print("1 " + replay.error().message);
      // The error ends the stream; the client reconnects and replays again.
      sendLast(stream, StreamError{"cannot read messages " + replay.error().message},
               [panic = st.panic] { panic(kQueueClosed); });
      return stream->End();
    }
    if (page_full || got == page) return waitRoom(stream, std::max<std::size_t>(1, options_.replay_page), again);
    st.replayed = true;
    st.live.horizon = dal.Feed().Reserved();
  }

  switch (st.live.Pump(q, [&](std::uint64_t mark) { return waitPublished(stream, mark, again); })) {
    case GoLive<dal::MessageChange>::Step::kLive:
      stream->producer.reset();
      return;
    case GoLive<dal::MessageChange>::Step::kAwaitingFeed:
      return;
    case GoLive<dal::MessageChange>::Step::kWaiting:
      return waitRoom(stream, 1, again);
    case GoLive<dal::MessageChange>::Step::kClosed:
      st.panic(kQueueClosed);
      return stream->End();
    case GoLive<dal::MessageChange>::Step::kFellBehind:
      print(std::string("4 ") + kFellBehind);
      sendLast(stream, StreamError{std::string("cannot watch messages ") + kFellBehind},
               [panic = st.panic] { panic(kQueueClosed); });
      return stream->End();
  }
}

}  // namespace tovane::service
