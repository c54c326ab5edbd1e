// SqliteDAL: the embedded ticket store, one SQLite database file (WAL mode)
// with tickets, messages, their full-text indexes and the identity tables the
// staff notification reads.
//
// Writes go to one writer thread that commits the writes waiting at that
// moment in one transaction (group commit). After each commit an answer
// thread publishes the committed records whole to Feed(), in commit order,
// and then answers their callers: a write is answered only once it is
// durable and on the feed. Reads run on a small pool of reader connections,
// each leased to one thread at a time. Safe for concurrent use by any number
// of threads. The store owns its connections, its two threads and its change
// feed; destroying it finishes the queued writes first.
#pragma once

#include <memory>
#include <string>

#include "dal/dal.hpp"
#include "eventlog/logger.hpp"

namespace tovane::dal {

struct SqliteOptions {
  std::string path;      // the database file, TQ_DATA_DIR/tovane.db
  bool durable = true;   // synchronous=FULL (an answered write survives a power cut), else NORMAL
  int readers = 4;       // reader connections
  int max_batch = 256;   // writes committed together at most
};

class SqliteDAL final : public DAL {
 public:
  // Opens (creating when missing, with its folder) the database, creates or
  // upgrades the schema and starts the writer.
  static Result<std::unique_ptr<SqliteDAL>> Open(const SqliteOptions& options, eventlog::Logger log);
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
  Result<std::unordered_set<std::string>> NamedFiles(const Context& ctx) override;

  ChangeFeed& Feed() override;

  struct Impl;

 private:
  explicit SqliteDAL(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovane::dal
