// DAL: the ticket store's port. Two adapters implement it: the embedded SQLite
// store (dal/sqlite, the default) and the MongoDB store (dal/mongo). No driver
// type crosses this interface. Every operation is blocking: call it from the
// work pool, never from an I/O thread, except the asynchronous writes
// (*Async), which return at once and answer through a completion, and the
// admission lookups and YieldMessagesAfterInline of a store whose
// LookupsInline() is true. Implementations
// are safe for concurrent use by any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "core/work_pool.hpp"
#include "dal/change_feed.hpp"
#include "model/records.hpp"

namespace tovane::dal {

using model::Additional;
using model::Message;
using model::Ticket;
using model::TicketList;

// What CreateTicketWithMessage made.
struct CreatedTicket {
  std::string ticketID;
  // True when the session's ticket was found and the message posted to it
  // instead of a new ticket being made.
  bool existing = false;
  // The first message as stored; not ok when the ticket was made but its
  // message could not be stored (only a store that cannot write both at once
  // ends that way).
  Result<Message> message = Message{};
};

// Bounds of a search text, for every store: longer texts, or texts of more
// terms (runs of non-blank characters), are refused before any query, so one
// search never costs more than a bounded amount of memory and time.
inline constexpr std::size_t kMaxSearchBytes = 1'024;
inline constexpr std::size_t kMaxSearchTerms = 32;
bool SearchWithinBounds(std::string_view search);

using TicketCallback = std::function<Status(const Ticket&)>;
using MessageCallback = std::function<Status(const Message&)>;
// Where a paged replay of a conversation stands: after the message with this
// creation time (milliseconds) and identifier, in message order; before the
// first message when `started` is false.
struct MessageCursor {
  bool started = false;
  std::int64_t created_ms = 0;
  std::string id;
};

// Where an asynchronous write delivers its result: called exactly once, on
// a thread of the store's (never on the caller's stack after it returned,
// but possibly before: a refused write is answered at once). It must not
// block.
template <class T>
using Completion = std::function<void(Result<T>)>;

class DAL {
 public:
  virtual ~DAL();

  // Writes.
  virtual Result<std::string> CreateTicket(const Context& ctx, const std::string& userID, const std::string& sessionID,
                                           const std::string& title, const std::string& message) = 0;
  virtual Result<Message> PutMessage(const Context& ctx, const std::string& message, const std::string& userID,
                                     const std::string& sessionID, const std::string& ticketID,
                                     const std::vector<std::string>& files) = 0;
  virtual Result<Message> PutSCResponse(const Context& ctx, const std::string& message, const std::string& userID,
                                        const std::string& sessionID, const std::string& ticketID,
                                        const std::vector<std::string>& files) = 0;
  virtual Result<Message> PutSCRequest(const Context& ctx, const std::string& userID, const std::string& sessionID,
                                       const std::string& ticketID) = 0;
  // The message of an upload (a screenshot answer when `screenshot`): Files
  // are the attachments' object names and Attachments the attachments
  // themselves. Stores that keep no attachments answer with PutMessage or
  // PutSCResponse over the object names, as this default does.
  virtual Result<Message> PutUpload(const Context& ctx, const std::string& message, const std::string& userID,
                                    const std::string& sessionID, const std::string& ticketID,
                                    const std::vector<model::Attachment>& attachments, bool screenshot);
  // Fails with ErrorKind::kNotFound when no ticket has that identifier.
  virtual Status UpdateTopMessage(const Context& ctx, const std::string& ticketID, const Message& msg) = 0;
  virtual Status SetTicketStatus(const Context& ctx, const std::string& ticket, const std::string& status) = 0;
  virtual Status SetRate(const Context& ctx, const std::string& ticket, std::int64_t rate) = 0;
  virtual Status SetAnswerer(const Context& ctx, const std::string& ticket, const std::string& answerer) = 0;

  // Stores a message and makes it its ticket's top message. The embedded
  // store does both in one transaction (a failure leaves neither); this
  // default does PutMessage, then UpdateTopMessage. Fails with
  // ErrorKind::kNotFound when no ticket has that identifier: the message is
  // stored all the same, as the two writes would leave it.
  virtual Result<Message> PostMessage(const Context& ctx, const std::string& message, const std::string& userID,
                                      const std::string& sessionID, const std::string& ticketID,
                                      const std::vector<std::string>& files);
  // Creates a ticket and stores its first message. With `reuseSessionTicket`
  // (an anonymous visitor) a session that has a ticket already gets no
  // second one: the message is posted (PostMessage) to the session's first
  // ticket in visitor order, and `existing` is set. The embedded store does
  // it all in one transaction of its writer, so concurrent creates of one
  // session make one ticket; this default does GetTickets4Sess (a failed
  // lookup counts as no ticket), then CreateTicket and PutMessage.
  virtual Result<CreatedTicket> CreateTicketWithMessage(const Context& ctx, const std::string& userID,
                                                        const std::string& sessionID, const std::string& title,
                                                        const std::string& message, bool reuseSessionTicket);

  // The asynchronous forms of the writes of the busiest routes: the same
  // write and the same result as PostMessage, CreateTicketWithMessage and
  // PutSCRequest, delivered to `done`. The embedded store hands them to its
  // writer and answers from the writer's answer thread once durable; these
  // defaults run the blocking form on a small pool of the port's own
  // (AsyncThreads() threads, started on first use), so no caller waits.
  virtual void PostMessageAsync(const Context& ctx, std::string message, std::string userID, std::string sessionID,
                                std::string ticketID, Completion<Message> done);
  virtual void CreateTicketWithMessageAsync(const Context& ctx, std::string userID, std::string sessionID,
                                            std::string title, std::string message, bool reuseSessionTicket,
                                            Completion<CreatedTicket> done);
  virtual void PutSCRequestAsync(const Context& ctx, std::string userID, std::string sessionID, std::string ticketID,
                                 Completion<Message> done);

  // True when GetTicket4Sess, GetTicket4User and YieldMessagesAfterInline
  // answer in microseconds without waiting for a shared resource, so a
  // caller may make them on an I/O thread (the embedded store: a read
  // connection of the calling thread's own). False (this default): they are
  // network calls.
  virtual bool LookupsInline() const { return false; }

  // Reads. Lists are absent (Data == nullopt) when nothing matches.
  virtual Result<TicketList> GetTickets4Sess(const Context& ctx, const std::string& sessID) = 0;
  virtual Result<Ticket> GetTicket4Sess(const Context& ctx, const std::string& ticketID, const std::string& sessID) = 0;
  virtual Result<Ticket> GetTicket4User(const Context& ctx, const std::string& ticketID, const std::string& userID) = 0;
  // Up to `limit` (0: all) of the user's tickets in visitor order; Count is the
  // number of the user's tickets.
  virtual Result<TicketList> YieldUserTickets(const Context& ctx, const std::string& userID, std::int64_t limit) = 0;
  // Every stored message of the ticket in message order (CreatedAt, then ID).
  virtual Status YieldMessages(const Context& ctx, const std::string& ticketID, const MessageCallback& yield) = 0;
  // One page of that: at most `limit` messages after `after`, in message
  // order (fewer when the conversation ends). The callback may stop the page
  // early with an error, which is returned. This default reads through
  // YieldMessages and skips what lies before the cursor; a store that can
  // seek to the cursor reads the page directly.
  virtual Status YieldMessagesAfter(const Context& ctx, const std::string& ticketID, const MessageCursor& after,
                                    std::size_t limit, const MessageCallback& yield);
  // The same page for a caller on an I/O thread, when LookupsInline() is
  // true: read on a connection of the calling thread's own, so it waits for
  // no other thread (keep `limit` small: an event stream reads its first few
  // messages this way). This default is YieldMessagesAfter.
  virtual Status YieldMessagesAfterInline(const Context& ctx, const std::string& ticketID, const MessageCursor& after,
                                          std::size_t limit, const MessageCallback& yield) {
    return YieldMessagesAfter(ctx, ticketID, after, limit, yield);
  }
  // A page in staff order; `skip` is a page number. Negative skip: an error.
  virtual Result<TicketList> GetTicketPage(const Context& ctx, const std::string& state, const std::string& srch,
                                           std::int64_t limit, std::int64_t skip) = 0;
  virtual Result<std::optional<std::vector<Message>>> GetMessagesPage(const Context& ctx, const std::string& search,
                                                                      const std::string& ticketID, std::int64_t limit,
                                                                      std::int64_t offset) = 0;

  // The reporter's e-mail and display number (identity and profile data).
  virtual Result<Additional> GetAdditionalData(const Context& ctx, const std::string& id) = 0;

  // Every attachment object name that some stored message names (its
  // Files), for the sweep of objects no message names. A store that cannot
  // tell says so with an error (this default): nothing is swept then.
  virtual Result<std::unordered_set<std::string>> NamedFiles(const Context& ctx) {
    (void)ctx;
    return Error("this ticket store cannot list the files its messages name");
  }

  // The feed that carries this store's committed changes.
  virtual ChangeFeed& Feed() = 0;

 protected:
  // Threads of the pool behind the asynchronous defaults.
  static constexpr std::size_t kAsyncThreads = 4;
  // Finishes the asynchronous writes queued on the defaults' pool and stops
  // it. An adapter that relies on those defaults calls it first thing in its
  // destructor, while the members those writes use are still alive.
  void StopAsync();

 private:
  // Queues `task` on the defaults' pool (started on first use); false once
  // stopped.
  bool PostAsync(std::function<void()> task);
  // Runs the blocking `call` on that pool and answers `done` with its result
  // (at once, "closing", once stopped).
  template <class T>
  void OffThread(std::function<Result<T>()> call, Completion<T> done);

  std::mutex async_mu_;
  std::unique_ptr<WorkPool> async_pool_;  // guarded by async_mu_
  bool async_stopped_ = false;            // guarded by async_mu_
};

}  // namespace tovane::dal
