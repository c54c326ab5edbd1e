// SqliteDAL: the embedded ticket store: tickets, messages and their full-text
// indexes in the embedded database (embedded/database.hpp), whose identity
// tables it also reads for the staff notification.
//
// Writes go through the database's group-commit writer; after each commit the
// committed records are published whole to Feed(), in commit order, before
// their callers are answered: a write is answered only once it is durable
// and on the feed; the asynchronous writes answer from the writer's answer
// thread at that moment, and the store waits for them when it closes. Reads
// run on the database's reader pool; the lookups that admit a request (a
// ticket of a session or user) read a connection of the calling thread's
// own, so they never wait behind searches or for a lease and may run on an
// I/O thread. Safe for concurrent use by any number of threads.
#pragma once

#include <memory>
#include <string>

#include "dal/dal.hpp"
#include "embedded/database.hpp"
#include "eventlog/logger.hpp"

namespace tovane::dal {

// A store that opens a database of its own (tools, tests, benchmarks).
struct SqliteOptions {
  std::string path;     // the database file, TQ_DATA_DIR/tovane.db
  bool durable = true;  // synchronous=FULL (an answered write survives a power cut), else NORMAL
  int readers = 64;     // reader connections at most
  int max_batch = 256;  // writes committed together at most
};

class SqliteDAL final : public DAL {
 public:
  // Opens (creating when missing, with its folder) a database of its own.
  static Result<std::unique_ptr<SqliteDAL>> Open(const SqliteOptions& options, eventlog::Logger log);
  // The store on a database shared with the process's other stores.
  static std::unique_ptr<SqliteDAL> On(std::shared_ptr<embedded::EmbeddedDatabase> db, eventlog::Logger log);
  ~SqliteDAL() override;

  // The schema version this build writes (PRAGMA user_version).
  static int SchemaVersion();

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
  Result<Message> PostMessage(const Context& ctx, const std::string& message, const std::string& userID,
                              const std::string& sessionID, const std::string& ticketID,
                              const std::vector<std::string>& files) override;
  Result<CreatedTicket> CreateTicketWithMessage(const Context& ctx, const std::string& userID,
                                                const std::string& sessionID, const std::string& title,
                                                const std::string& message, bool reuseSessionTicket) override;
  void PostMessageAsync(const Context& ctx, std::string message, std::string userID, std::string sessionID,
                        std::string ticketID, Completion<Message> done) override;
  void CreateTicketWithMessageAsync(const Context& ctx, std::string userID, std::string sessionID, std::string title,
                                    std::string message, bool reuseSessionTicket,
                                    Completion<CreatedTicket> done) override;
  void PutSCRequestAsync(const Context& ctx, std::string userID, std::string sessionID, std::string ticketID,
                         Completion<Message> done) override;
  // Admission lookups and inline replay pages read a connection of the
  // calling thread's own.
  bool LookupsInline() const override { return true; }
  Status SetTicketStatus(const Context& ctx, const std::string& ticket, const std::string& status) override;
  Status SetRate(const Context& ctx, const std::string& ticket, std::int64_t rate) override;
  Status SetAnswerer(const Context& ctx, const std::string& ticket, const std::string& answerer) override;

  Result<TicketList> GetTickets4Sess(const Context& ctx, const std::string& sessID) override;
  Result<Ticket> GetTicket4Sess(const Context& ctx, const std::string& ticketID, const std::string& sessID) override;
  Result<Ticket> GetTicket4User(const Context& ctx, const std::string& ticketID, const std::string& userID) override;
  Result<TicketList> YieldUserTickets(const Context& ctx, const std::string& userID, std::int64_t limit) override;
  Status YieldMessages(const Context& ctx, const std::string& ticketID, const MessageCallback& yield) override;
  Status YieldMessagesAfter(const Context& ctx, const std::string& ticketID, const MessageCursor& after,
                            std::size_t limit, const MessageCallback& yield) override;
  Status YieldMessagesAfterInline(const Context& ctx, const std::string& ticketID, const MessageCursor& after,
                                  std::size_t limit, const MessageCallback& yield) override;
  Result<TicketList> GetTicketPage(const Context& ctx, const std::string& state, const std::string& srch,
                                   std::int64_t limit, std::int64_t skip) override;
  Result<std::optional<std::vector<Message>>> GetMessagesPage(const Context& ctx, const std::string& search,
                                                              const std::string& ticketID, std::int64_t limit,
                                                              std::int64_t offset) override;
  Result<Additional> GetAdditionalData(const Context& ctx, const std::string& id) override;
  Result<std::unordered_set<std::string>> NamedFiles(const Context& ctx) override;

  ChangeFeed& Feed() override;

  // How the database's writes were grouped into commits so far.
  embedded::BatchStats WriteBatches() const;

  struct Impl;

 private:
  explicit SqliteDAL(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovane::dal
