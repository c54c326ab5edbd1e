/*
 * Supplies the store port's shared behaviour: default writes, paging and uploads composed from the
 * operations an adapter implements, plus a bounds check for search text. The blocking defaults
 * call other virtual methods, so an adapter's override of one step takes effect inside them. The
 * asynchronous forms wrap those same blocking calls in a closure and pass it through OffThread and
 * PostAsync to a lazily created pool. StopAsync closes that path for good, and the pool and its
 * stopped flag change only under one mutex.
 */
#include "dal/dal.hpp"

namespace tovane::dal {

bool SearchWithinBounds(std::string_view search) {
  if (search.size() > kMaxSearchBytes) return false;
  std::size_t terms = 0;
  bool in_term = false;
  for (char c : search) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    // A term is counted at its first non-blank character, so "a  bc" gives 2 and a blank-only text
    // gives 0.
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
      // A failed post is carried in out.message while the outer result stays ok, so callers must
      // check both.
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

// The adapter's part of the object is already destroyed here, so queued writes could no longer
// reach its overrides; an adapter using the pool must have stopped it earlier, which leaves
// nothing to do here.
DAL::~DAL() { StopAsync(); }

void DAL::StopAsync() {
  std::unique_ptr<WorkPool> pool;
  {
    std::lock_guard lock(async_mu_);
    async_stopped_ = true;
    // Taking the pool out under the lock but stopping it after release lets a running task that
    // calls PostAsync get the mutex and be refused, instead of blocking the stop. A repeated call
    // finds no pool.
    pool = std::move(async_pool_);
  }
  if (pool) pool->Stop();
}

bool DAL::PostAsync(std::function<void()> task) {
  // Held through Post, so StopAsync cannot take the pool between the check and the queuing.
  std::lock_guard lock(async_mu_);
  if (async_stopped_) return false;
  if (!async_pool_) async_pool_ = std::make_unique<WorkPool>(kAsyncThreads, "store-async");
  return async_pool_->Post(std::move(task));
}

template <class T>
void DAL::OffThread(std::function<Result<T>()> call, Completion<T> done) {
  // Shared because the closure is moved into PostAsync, yet a refusal still needs the completion
  // afterwards.
  auto shared = std::make_shared<Completion<T>>(std::move(done));
  if (!PostAsync([call = std::move(call), shared] { (*shared)(call()); }))
    (*shared)(Error(ErrorKind::kUnavailable, "the ticket store is closing"));
}

void DAL::PostMessageAsync(const Context& ctx, std::string message, std::string userID, std::string sessionID,
                           std::string ticketID, Completion<Message> done) {
  // The closure owns its strings and a copy of the context, since the caller's may be gone when it
  // runs.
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

Status DAL::YieldMessagesAfter(const Context& ctx, const std::string& ticketID, const MessageCursor& after,
                               std::size_t limit, const MessageCallback& yield) {
  // Without this, one message would be yielded before the count is first compared with the limit.
  if (limit == 0) return Ok();
  std::size_t given = 0;
  bool page_full = false;
  Status st = YieldMessages(ctx, ticketID, [&](const Message& m) -> Status {
    if (after.started) {
      const std::int64_t ms = m.CreatedAt.Millis();
      // With a cursor at (1000, "b"), messages (1000, "a") and (1000, "b") are skipped and (1000,
      // "c") is yielded; skipped ones do not count towards the limit.
      if (ms < after.created_ms || (ms == after.created_ms && m.ID <= after.id)) return Ok();
    }
    if (Status s = yield(m); !s) return s;
    if (++given < limit) return Ok();
    page_full = true;
    // An error is the callback's only way to stop YieldMessages; page_full later turns this one
    // into success, while errors from the store or from yield pass through.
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
