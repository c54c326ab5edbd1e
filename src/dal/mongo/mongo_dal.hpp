// MongoDAL: the ticket store on MongoDB (the cluster deployment). Tickets and
// messages live in the collections "tickets" and "messages" of the support
// database; the reporter lookup reads "tq-identity"."tp-users" and
// "profile"."profile" on the same server.
//
// The store owns a libmongoc client pool built from the connection URI alone,
// one change stream per collection (followed on a thread each, feeding the
// store's ChangeFeed) and the feed itself. Every operation borrows a client
// from the pool for its duration, so any number of threads may call them at
// once; the operations block and belong on the work pool.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "dal/change_feed.hpp"
#include "dal/dal.hpp"
#include "eventlog/logger.hpp"

namespace tovane::dal {

namespace mongo_store {
class CollectionWatcher;
}
namespace mongo_internal {
struct Handles;
}

// Settings beyond the URI; the defaults serve production.
struct MongoDALSettings {
  // Follow the change streams (off only for tools that never watch).
  bool watch_changes = true;
  // How long one wait of a change stream for new changes lasts on the server;
  // it bounds how long closing the store takes.
  std::chrono::milliseconds watch_await{1000};
  // Pause before opening a failed change stream again, doubling up to the max.
  std::chrono::milliseconds watch_retry_initial{100};
  std::chrono::milliseconds watch_retry_max{5000};
  // Clients in the pool when the URI sets no maxPoolSize (0: the driver's
  // 100): at least the threads that may use the store at once. A borrow
  // waits at most `client_wait` for a free client.
  std::size_t max_clients = 0;
  std::chrono::milliseconds client_wait{10'000};
  // How long one read of a reply may wait when the URI sets no
  // socketTimeoutMS: a primary that vanished without closing its sockets
  // stalls an operation no longer. Above the change streams' wait.
  std::chrono::milliseconds socket_timeout{30'000};
};

class MongoDAL final : public DAL {
 public:
  // Connects with the client options of `mongoURI` (and the pool's defaults
  // where it sets none, see driver.hpp), pings the server (read preference
  // primaryPreferred) within the bound of `ctx`, makes sure both collections
  // carry their wildcard text index and their secondary indexes, prints
  // "dal0" to "dal3" on standard output and starts following the change
  // streams. Fails with kFailedPrecondition when the server is not a replica
  // set (it refuses change streams).
  static Result<std::unique_ptr<MongoDAL>> New(const Context& ctx, const std::string& mongoURI,
                                               const std::string& database, eventlog::Logger log);
  static Result<std::unique_ptr<MongoDAL>> New(const Context& ctx, const std::string& mongoURI,
                                               const std::string& database, eventlog::Logger log,
                                               const MongoDALSettings& settings);
  ~MongoDAL() override;

  Status CreateTicketIndex(const Context& ctx);
  Status CreateMessageIndex(const Context& ctx);

  Result<std::string> CreateTicket(const Context& ctx, const std::string& userID, const std::string& sessionID,
                                   const std::string& title, const std::string& message) override;
  Result<Message> PutMessage(const Context& ctx, const std::string& message, const std::string& userID,
                             const std::string& sessionID, const std::string& ticketID,
                             const std::vector<std::string>& files) override;
  Result<Message> PutSCResponse(const Context& ctx, const std::string& message, const std::string& userID,
                                const std::string& sessionID, const std::string& ticketID,
                                const std::vector<std::string>& files) override;
  Result<Message> PutSCRequest(const Context& ctx, const std::string& userID, const std::string& sessionID,
                               const std::string& ticketID) override;
  Result<Message> PutUpload(const Context& ctx, const std::string& message, const std::string& userID,
                            const std::string& sessionID, const std::string& ticketID,
                            const std::vector<model::Attachment>& attachments, bool screenshot) override;
  Status UpdateTopMessage(const Context& ctx, const std::string& ticketID, const Message& msg) override;
  Status SetTicketStatus(const Context& ctx, const std::string& ticket, const std::string& status) override;
  Status SetRate(const Context& ctx, const std::string& ticket, std::int64_t rate) override;
  Status SetAnswerer(const Context& ctx, const std::string& ticket, const std::string& answerer) override;

  Result<TicketList> GetTickets4Sess(const Context& ctx, const std::string& sessID) override;
  Result<Ticket> GetTicket4Sess(const Context& ctx, const std::string& ticketID, const std::string& sessID) override;
  Result<Ticket> GetTicket4User(const Context& ctx, const std::string& ticketID, const std::string& userID) override;
  Result<TicketList> YieldUserTickets(const Context& ctx, const std::string& userID, std::int64_t limit) override;
  Status YieldMessages(const Context& ctx, const std::string& ticketID, const MessageCallback& yield) override;
  Result<TicketList> GetTicketPage(const Context& ctx, const std::string& state, const std::string& srch,
                                   std::int64_t limit, std::int64_t skip) override;
  Result<std::optional<std::vector<Message>>> GetMessagesPage(const Context& ctx, const std::string& search,
                                                              const std::string& ticketID, std::int64_t limit,
                                                              std::int64_t offset) override;

  Result<Additional> GetAdditionalData(const Context& ctx, const std::string& id) override;
  // An aggregation over "messages" ($unwind of Files, $group by name), read
  // through its cursor batch by batch on the primary: the set grows with every
  // attachment ever kept, and a `distinct` answers in one reply document,
  // which the server refuses past 16 MB. A name a lagging secondary has not
  // seen yet would let the sweep delete an object a message has just named.
  Result<std::unordered_set<std::string>> NamedFiles(const Context& ctx) override;

  ChangeFeed& Feed() override { return feed_; }

 private:
  MongoDAL(std::unique_ptr<mongo_internal::Handles> handles, std::string database, eventlog::Logger log);
  Status CreateTextIndex(const Context& ctx, const std::string& collection);
  Result<Message> InsertMessage(const Context& ctx, Message m);
  Status SetTicketField(const Context& ctx, const std::string& ticket, const char* field, std::string_view text,
                        const std::int64_t* number);
  Status StartWatching(const MongoDALSettings& settings);

  // Declaration order is destruction order in reverse: the watchers stop
  // before the feed they publish on and the pool they borrow from go away.
  std::unique_ptr<mongo_internal::Handles> handles_;
  std::string database_;
  eventlog::Logger logger_;  // the "DAL" module
  ChangeFeed feed_;
  std::unique_ptr<mongo_store::CollectionWatcher> ticket_watcher_;
  std::unique_ptr<mongo_store::CollectionWatcher> message_watcher_;
};

}  // namespace tovane::dal
