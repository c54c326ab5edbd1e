// The blocking watches of the DAL port, shared by every adapter: each one
// subscribes to the store's change feed with a bounded buffer and drains it
// on the caller's thread.
#include "dal/dal.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tovane::dal {

namespace {

// A watch that lets its buffer grow beyond this many changes has fallen
// behind for good: it ends with an error and its viewer reconnects.
constexpr std::size_t kWatchBacklogLimit = 10'000;

inline constexpr const char* kFellBehind = "watch fell behind";

// The buffer between the feed (publishing threads) and the watching thread.
template <class Record>
class WatchBuffer {
 public:
  void Push(const Record& r) {
    {
      std::lock_guard lock(mu_);
      if (overflowed_ || ended_) return;
      if (items_.size() >= kWatchBacklogLimit) {
        overflowed_ = true;
        items_.clear();
      } else {
        items_.push_back(r);
      }
    }
    cv_.notify_one();
  }

  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_one();
  }

  enum class Next { kRecord, kEnded, kFellBehind };

  // Waits for the next record, the end of the context or an overflow.
  Next Pop(const Context& ctx, Record& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || overflowed_ || !items_.empty(); });
    if (ended_ || ctx.Done()) return Next::kEnded;
    if (overflowed_) return Next::kFellBehind;
    out = std::move(items_.front());
    items_.pop_front();
    return Next::kRecord;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Record> items_;
  bool ended_ = false;
  bool overflowed_ = false;
};

template <class Record, class Subscribe, class Callback>
Status RunWatch(ChangeFeed& feed, const Context& ctx, Subscribe&& subscribe, const Callback& yield,
                const ReadyCallback& ready) {
  // A store may answer a write before its change is published: the watch
  // starts once every write answered so far is, so it sees none of them.
  feed.AwaitPublished();
  WatchBuffer<Record> buffer;
  std::shared_ptr<Subscription> sub = subscribe(buffer);
  CancelRegistration on_cancel = ctx.OnCancel([&buffer] { buffer.End(); });
  // Whatever way the watch ends, no delivery reaches the buffer afterwards.
  struct Unsubscribe {
    std::shared_ptr<Subscription>& s;
    ~Unsubscribe() { s->Cancel(); }
  } unsubscribe{sub};

  if (ready) ready();
  Record rec;
  for (;;) {
    switch (buffer.Pop(ctx, rec)) {
      case WatchBuffer<Record>::Next::kEnded:
        return Ok();
      case WatchBuffer<Record>::Next::kFellBehind:
        return Error(ErrorKind::kUnavailable, kFellBehind);
      case WatchBuffer<Record>::Next::kRecord:
        break;
    }
    if (Status st = yield(rec); !st) return st;
  }
}

}  // namespace

bool SearchWithinBounds(std::string_view search) {
  if (search.size() > kMaxSearchBytes) return false;
  std::size_t terms = 0;
  bool in_term = false;
  for (char c : search) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!blank && !in_term) ++terms;
    in_term = !blank;
  }
  return terms <= kMaxSearchTerms;
}

Result<Message> DAL::PostMessage(const Context& ctx, const std::string& message, const std::string& userID,
                                 const std::string& sessionID, const std::string& ticketID,
                                 const std::vector<std::string>& files) {
  auto stored = PutMessage(ctx, message, userID, sessionID, ticketID, files);
  if (!stored) return stored;
  if (Status st = UpdateTopMessage(ctx, ticketID, *stored); !st) return st.error();
  return stored;
}

Result<CreatedTicket> DAL::CreateTicketWithMessage(const Context& ctx, const std::string& userID,
                                                   const std::string& sessionID, const std::string& title,
                                                   const std::string& message, bool reuseSessionTicket) {
  if (reuseSessionTicket) {
    auto own = GetTickets4Sess(ctx, sessionID);
    if (own && own->Data && !own->Data->empty()) {
      CreatedTicket out;
      out.ticketID = own->Data->front().ID;
      out.existing = true;
      out.message = PostMessage(ctx, message, userID, sessionID, out.ticketID, {});
      return out;
    }
  }
  auto created = CreateTicket(ctx, userID, sessionID, title, message);
  if (!created) return created.error();
  CreatedTicket out;
  out.ticketID = *created;
  out.message = PutMessage(ctx, message, userID, sessionID, out.ticketID, {});
  return out;
}

DAL::~DAL() { StopAsync(); }

void DAL::StopAsync() {
  std::unique_ptr<WorkPool> pool;
  {
    std::lock_guard lock(async_mu_);
    async_stopped_ = true;
    pool = std::move(async_pool_);
  }
  if (pool) pool->Stop();
}

bool DAL::PostAsync(std::function<void()> task) {
  std::lock_guard lock(async_mu_);
  if (async_stopped_) return false;
  if (!async_pool_) async_pool_ = std::make_unique<WorkPool>(kAsyncThreads, "store-async");
  return async_pool_->Post(std::move(task));
}

template <class T>
void DAL::OffThread(std::function<Result<T>()> call, Completion<T> done) {
  auto shared = std::make_shared<Completion<T>>(std::move(done));
  if (!PostAsync([call = std::move(call), shared] { (*shared)(call()); }))
    (*shared)(Error(ErrorKind::kUnavailable, "the ticket store is closing"));
}

void DAL::PostMessageAsync(const Context& ctx, std::string message, std::string userID, std::string sessionID,
                           std::string ticketID, Completion<Message> done) {
  OffThread<Message>(
      [this, ctx, message = std::move(message), userID = std::move(userID), sessionID = std::move(sessionID),
       ticketID = std::move(ticketID)] { return PostMessage(ctx, message, userID, sessionID, ticketID, {}); },
      std::move(done));
}

void DAL::CreateTicketWithMessageAsync(const Context& ctx, std::string userID, std::string sessionID, std::string title,
                                       std::string message, bool reuseSessionTicket, Completion<CreatedTicket> done) {
  OffThread<CreatedTicket>(
      [this, ctx, userID = std::move(userID), sessionID = std::move(sessionID), title = std::move(title),
       message = std::move(message), reuseSessionTicket] {
        return CreateTicketWithMessage(ctx, userID, sessionID, title, message, reuseSessionTicket);
      },
      std::move(done));
}

void DAL::PutSCRequestAsync(const Context& ctx, std::string userID, std::string sessionID, std::string ticketID,
                            Completion<Message> done) {
  OffThread<Message>([this, ctx, userID = std::move(userID), sessionID = std::move(sessionID),
                      ticketID = std::move(ticketID)] { return PutSCRequest(ctx, userID, sessionID, ticketID); },
                     std::move(done));
}

Status DAL::WatchTickets(const Context& ctx, const std::string& userID, const TicketCallback& yield,
                         const ReadyCallback& ready) {
  return RunWatch<Ticket>(
      Feed(), ctx,
      [&](WatchBuffer<Ticket>& buffer) {
        return Feed().SubscribeUserTickets(
            userID, [&buffer](const TicketChange& c) { buffer.Push(c.ticket); }, [&buffer] { buffer.End(); });
      },
      yield, ready);
}

Status DAL::WatchAllTickets(const Context& ctx, const TicketCallback& yield, const ReadyCallback& ready) {
  return RunWatch<Ticket>(
      Feed(), ctx,
      [&](WatchBuffer<Ticket>& buffer) {
        return Feed().SubscribeAllTickets([&buffer](const TicketChange& c) { buffer.Push(c.ticket); },
                                          [&buffer] { buffer.End(); });
      },
      yield, ready);
}

Status DAL::WatchMessages(const Context& ctx, const std::string& ticketID, const MessageCallback& yield,
                          const ReadyCallback& ready) {
  return RunWatch<Message>(
      Feed(), ctx,
      [&](WatchBuffer<Message>& buffer) {
        return Feed().SubscribeMessages(
            ticketID, [&buffer](const MessageChange& c) { buffer.Push(c.message); }, [&buffer] { buffer.End(); });
      },
      yield, ready);
}

Status DAL::YieldMessagesAfter(const Context& ctx, const std::string& ticketID, const MessageCursor& after,
                               std::size_t limit, const MessageCallback& yield) {
  if (limit == 0) return Ok();
  std::size_t given = 0;
  bool page_full = false;
  Status st = YieldMessages(ctx, ticketID, [&](const Message& m) -> Status {
    if (after.started) {
      const std::int64_t ms = m.CreatedAt.Millis();
      if (ms < after.created_ms || (ms == after.created_ms && m.ID <= after.id)) return Ok();
    }
    if (Status s = yield(m); !s) return s;
    if (++given < limit) return Ok();
    page_full = true;
    return Error(ErrorKind::kCanceled, "page full");
  });
  return page_full ? Ok() : st;
}

Result<Message> DAL::PutUpload(const Context& ctx, const std::string& message, const std::string& userID,
                               const std::string& sessionID, const std::string& ticketID,
                               const std::vector<model::Attachment>& attachments, bool screenshot) {
  std::vector<std::string> objects;
  for (const auto& a : attachments) objects.push_back(a.Object);
  return screenshot ? PutSCResponse(ctx, message, userID, sessionID, ticketID, objects)
                    : PutMessage(ctx, message, userID, sessionID, ticketID, objects);
}

}  // namespace tovane::dal
