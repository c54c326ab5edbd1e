// The two event streams: the ticket feed (GetList) and the conversation of one
// ticket (Subscribe).
//
// Each stream is one Stream record. The emitter returns a handle to its queue
// that also keeps the record alive, so the record (and with it the stream's
// change-feed subscription) goes away when the event-stream adapter lets go
// of the queue; the subscription also ends at once when the request context
// ends. One job per stream runs on the work pool: the role and ticket
// lookups, the first list or the replay (Send, which waits for a slow
// client), and the switch to the live phase. The live phase holds no thread:
// the feed calls a Relay, which Offer()s the change's shared JSON bytes to the
// queue and never waits; a client that falls too far behind has its queue
// closed as overflowed and reconnects.
//
// Nothing is lost between the first read and the live phase: the job
// subscribes before it reads, the Relay holds the changes that arrive in the
// meantime, and after the read the job hands them on in commit order, leaving
// out each change whose record the read already delivered in that very form.
#include <unordered_map>

#include "core/json.hpp"
#include "eventlog/privacy.hpp"
#include "service/tovane.hpp"

namespace tovane::service {

namespace {

constexpr const char* kQueueClosed = "stream closed";
constexpr const char* kFellBehind = "stream fell behind";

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

// Between a change-feed subscription and a stream's queue. Until GoLive()
// the changes are held back; afterwards each is offered to the queue as it
// comes. Called by the feed (one delivery at a time per subscription) and by
// the stream's job.
template <class Change>
class Relay {
 public:
  using Record = std::decay_t<decltype(RecordOf(std::declval<const Change&>()))>;
  // Called once, on the feed's thread, when a live offer fails: true when
  // the client fell behind, false when the stream had already ended.
  using LiveFailure = std::function<void(bool fell_behind)>;

  Relay(EventQueuePtr queue, std::size_t backlog_limit, LiveFailure on_live_failure, bool live)
      : queue_(std::move(queue)),
        backlog_limit_(backlog_limit),
        on_live_failure_(std::move(on_live_failure)),
        live_(live) {}

  void OnChange(const Change& change) {
    {
      std::lock_guard lock(mu_);
      if (!live_) {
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
    if (!queue_->Offer(change.json) && !live_failed_.exchange(true)) {
      if (on_live_failure_) on_live_failure_(queue_->Overflowed());
    }
  }

  // The feed ended the subscription (the store may have missed changes). A
  // stream not yet live fails its switch to live as one that fell behind; a
  // live stream is closed. Either way the client reconnects and reads again.
  void OnEnded() {
    {
      std::lock_guard lock(mu_);
      if (!live_) {
        backlog_overflowed_ = true;
        held_.clear();
        return;
      }
    }
    queue_->Close();
  }

  enum class Outcome { kLive, kClosed, kFellBehind };

  // Sends the held changes in order, except those the client already has,
  // then lets later changes through directly. `already_sent(record)`: whether
  // the first read delivered this record with this very content.
  Outcome GoLive(const std::function<bool(const StreamValue&)>& send,
                 const std::function<bool(const Record&)>& already_sent) {
    for (;;) {
      std::vector<Change> batch;
      {
        std::lock_guard lock(mu_);
        if (backlog_overflowed_) return Outcome::kFellBehind;
        if (held_.empty()) {
          live_ = true;
          return Outcome::kLive;
        }
        batch.swap(held_);
      }
      // A record may have changed several times while the read ran; every
      // change up to the last one that matches what the read delivered is
      // older than (or equal to) what the client has.
      std::unordered_map<std::string, std::size_t> last_match;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const Record& rec = RecordOf(batch[i]);
        if (already_sent(rec)) last_match[rec.ID] = i;
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        auto it = last_match.find(RecordOf(batch[i]).ID);
        if (it != last_match.end() && i <= it->second) continue;
        if (!send(batch[i].json)) return Outcome::kClosed;
      }
    }
  }

 private:
  const EventQueuePtr queue_;
  const std::size_t backlog_limit_;
  const LiveFailure on_live_failure_;
  std::mutex mu_;
  bool live_;
  bool backlog_overflowed_ = false;
  std::vector<Change> held_;
  std::atomic<bool> live_failed_{false};
};

std::string RenderClaims(const jwt::JwtAdapter* claims) {
  if (!claims) return "<nil>";
  std::string out = "&{";
  out += claims->ID + " " + claims->Session + " " + claims->User + " " + std::to_string(claims->Tariff) + " " +
         std::to_string(claims->Created) + " " + std::to_string(claims->LastSeen) + "}";
  return out;
}

}  // namespace

// One event stream: its context, its queue and, once the job has made it, its
// change-feed subscription.
struct Tovane::Stream {
  Stream(const Context& c, std::size_t capacity, std::chrono::milliseconds stall)
      : ctx(c), queue(std::make_shared<EventQueue>(capacity)), stall_limit(stall) {}

  const Context ctx;
  const EventQueuePtr queue;
  const std::chrono::milliseconds stall_limit;

  std::mutex mu;
  bool ended = false;
  std::shared_ptr<dal::Subscription> subscription;
  CancelRegistration on_cancel;

  ~Stream() { End(); }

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

  // Queues a value of the first list or the replay, waiting for the client
  // while the queue is full, but not for ever: a client that takes nothing
  // for `stall_limit` has its queue closed as overflowed, which ends its
  // stream and frees this thread. False when the value was not queued.
  bool Send(const StreamValue& v) {
    if (queue->TrySend(v)) return true;
    if (queue->Send(ctx.WithTimeout(stall_limit), v)) return true;
    if (ctx.Done() || queue->Closed()) return false;
    return queue->Offer(v);  // still full: closes the queue
  }
  bool SendError(std::string text) { return Send(StreamError{std::move(text)}); }
};

EventQueuePtr Tovane::startStream(const Context& ctx,
                                         std::function<void(const std::shared_ptr<Stream>&)> job) {
  auto stream = std::make_shared<Stream>(ctx, options_.stream_queue, options_.stall_limit);
  std::weak_ptr<Stream> weak = stream;
  stream->on_cancel = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) s->End();
  });
  if (!post([stream, job = std::move(job)] { job(stream); })) {
    print("service is shutting down");
    return nullptr;
  }
  // The handle points at the queue and owns the whole stream record.
  return EventQueuePtr(stream, stream->queue.get());
}

// ---- Ticket feed ----

EventQueuePtr Tovane::GetList(const Context& ctx) {
  try {
    auto claims = SessionOf(ctx);
    if (!claims) return nullptr;
    return startStream(ctx, [this, claims](const std::shared_ptr<Stream>& s) { feedJob(s, *claims); });
  } catch (const std::exception& e) {
    print(e.what());
    return nullptr;
  }
}

void Tovane::feedJob(const std::shared_ptr<Stream>& stream, const jwt::JwtAdapter& claims) {
  if (claims.User.empty()) return unauthorizedTickets(stream, claims.Session);
  std::string role;
  if (auto r = roleOf(stream->ctx, claims.User); r) {
    role = *r;
  } else {
    print("TOV ERR " + r.error().message);
    hasNoRole(stream);
  }
  print("ALL TICKETS Sess  " + claims.User + " " + role);
  if (isStaff(role)) return allTickets(stream);
  userTickets(stream, claims.User);
}

void Tovane::hasNoRole(const std::shared_ptr<Stream>& stream) { stream->SendError("no role in profile"); }

void Tovane::allTickets(const std::shared_ptr<Stream>& stream) {
  LinePrinter out = print_line_;
  auto relay = std::make_shared<Relay<dal::TicketChange>>(
      stream->queue, options_.replay_backlog,
      [out](bool fell_behind) { out(std::string("AllTicketsRec ") + (fell_behind ? kFellBehind : kQueueClosed)); },
      /*live=*/true);
  stream->Attach(dal.Feed().SubscribeAllTickets([relay](const dal::TicketChange& c) { relay->OnChange(c); },
                                                  [relay] { relay->OnEnded(); }));
}

void Tovane::userTickets(const std::shared_ptr<Stream>& stream, const std::string& user) {
  LinePrinter out = print_line_;
  auto closed = [out](const char* why) { out(std::string("USERTICKS ") + why); };
  auto relay = std::make_shared<Relay<dal::TicketChange>>(
      stream->queue, options_.replay_backlog,
      [closed](bool fell_behind) { closed(fell_behind ? kFellBehind : kQueueClosed); }, /*live=*/false);
  stream->Attach(dal.Feed().SubscribeUserTickets(
      user, [relay](const dal::TicketChange& c) { relay->OnChange(c); }, [relay] { relay->OnEnded(); }));

  auto first = dal.YieldUserTickets(stream->ctx, user, 20);
  if (!first) {
    if (!stream->SendError("cannot get tickets:" + first.error().message)) closed(kQueueClosed);
    return stream->End();
  }
  std::unordered_map<std::string, model::Ticket> listed;
  if (first->Data && !first->Data->empty()) {
    GetTicketsResp resp{first->Data, first->Count};
    if (!stream->Send(JsonValue(json::EncodeJson(ToJson(resp))))) {
      closed(kQueueClosed);
      return stream->End();
    }
    for (const auto& t : *first->Data) listed.emplace(t.ID, Stored(t));
  }
  auto send = [&stream](const StreamValue& v) { return stream->Send(v); };
  auto outcome = relay->GoLive(send, [&](const model::Ticket& t) {
    auto it = listed.find(t.ID);
    return it != listed.end() && it->second == Stored(t);
  });
  if (outcome == Relay<dal::TicketChange>::Outcome::kClosed) {
    closed(kQueueClosed);
    stream->End();
  } else if (outcome == Relay<dal::TicketChange>::Outcome::kFellBehind) {
    if (!stream->SendError("cannot watch tickets")) closed(kQueueClosed);
    stream->End();
  }
}

void Tovane::unauthorizedTickets(const std::shared_ptr<Stream>& stream, const std::string& session) {
  auto own = dal.GetTickets4Sess(stream->ctx, session);
  if (!own) {
    stream->SendError("no tickets for session");
    return;
  }
  if (!own->Data || own->Data->empty()) return;
  GetTicketsResp resp{own->Data, own->Count};
  stream->Send(JsonValue(json::EncodeJson(ToJson(resp))));
}

// ---- Conversation stream ----

EventQueuePtr Tovane::Subscribe(const Context& ctx) {
  auto claims = SessionOf(ctx);
  print("SESS Subsc " + eventlog::Private(RenderClaims(claims.get())));
  const auto* url = ctx.ValueAs<std::string>(kUrlContextKey);
  std::string ticket = url ? *url : std::string();
  if (!claims) return nullptr;
  return startStream(ctx, [this, claims, ticket](const std::shared_ptr<Stream>& s) {
    conversationJob(s, *claims, ticket);
  });
}

void Tovane::conversationJob(const std::shared_ptr<Stream>& stream, const jwt::JwtAdapter& claims,
                             const std::string& ticket) {
  if (claims.User.empty()) return conversation(stream, Caller::kVisitor, claims, ticket);
  auto role = roleOf(stream->ctx, claims.User);
  if (!role) hasNoRole(stream);
  bool staff = role && isStaff(*role);
  conversation(stream, staff ? Caller::kStaff : Caller::kMember, claims, ticket);
}

void Tovane::conversation(const std::shared_ptr<Stream>& stream, Caller caller, const jwt::JwtAdapter& claims,
                          const std::string& ticket) {
  const Context& ctx = stream->ctx;
  if (caller == Caller::kVisitor && !dal.GetTicket4Sess(ctx, ticket, claims.Session)) {
    stream->SendError("no tickets 4 session");
    return stream->End();
  }
  if (caller == Caller::kMember && !dal.GetTicket4User(ctx, ticket, claims.User)) {
    stream->SendError("no tickets 4 user");
    return stream->End();
  }

  LinePrinter out = print_line_;
  // A member's stream that finds its queue closed says so.
  auto panic = [out, caller](const std::string& why) {
    if (caller == Caller::kMember) out("tovane panic " + why);
  };
  auto relay = std::make_shared<Relay<dal::MessageChange>>(
      stream->queue, options_.replay_backlog,
      [out, panic](bool fell_behind) {
        if (fell_behind) out(std::string("4 ") + kFellBehind);
        else panic(kQueueClosed);
      },
      /*live=*/false);
  stream->Attach(dal.Feed().SubscribeMessages(
      ticket, [relay](const dal::MessageChange& c) { relay->OnChange(c); }, [relay] { relay->OnEnded(); }));

  // Replay what is stored, in the store's order.
  std::unordered_map<std::string, model::Message> replayed;
  bool closed = false;
  Status replay = dal.YieldMessages(ctx, ticket, [&](const model::Message& m) -> Status {
    if (!stream->Send(JsonValue(json::EncodeJson(model::ToJson(m))))) {
      closed = true;
      return Error(ErrorKind::kCanceled, kQueueClosed);
    }
    replayed.insert_or_assign(m.ID, Stored(m));
    if (caller == Caller::kVisitor) out("OOOOOOLd");
    return Ok();
  });
  if (closed) {
    panic(kQueueClosed);
    return stream->End();
  }
  if (!replay) {
    if (caller != Caller::kVisitor) out("1 " + replay.error().message);
    // The error ends the stream; the client reconnects and replays again.
    if (!stream->SendError("cannot read messages " + replay.error().message)) panic(kQueueClosed);
    return stream->End();
  }

  auto send = [&stream](const StreamValue& v) { return stream->Send(v); };
  auto outcome = relay->GoLive(send, [&](const model::Message& m) {
    auto it = replayed.find(m.ID);
    return it != replayed.end() && it->second == Stored(m);
  });
  if (outcome == Relay<dal::MessageChange>::Outcome::kClosed) {
    panic(kQueueClosed);
    stream->End();
  } else if (outcome == Relay<dal::MessageChange>::Outcome::kFellBehind) {
    out(std::string("4 ") + kFellBehind);
    if (!stream->SendError(std::string("cannot watch messages ") + kFellBehind)) panic(kQueueClosed);
    stream->End();
  }
}

}  // namespace tovane::service
