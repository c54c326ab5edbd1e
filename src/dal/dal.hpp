// DAL: the ticket store's port. Two adapters implement it: the embedded SQLite
// store (dal/sqlite, the default) and the MongoDB store (dal/mongo). No driver
// type crosses this interface. Every operation is blocking: call it from the
// work pool, never from an I/O thread. Implementations are safe for concurrent
// use by any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "dal/change_feed.hpp"
#include "model/records.hpp"

namespace tovane::dal {

using model::Additional;
using model::Message;
using model::Ticket;
using model::TicketList;

using TicketCallback = std::function<Status(const Ticket&)>;
using MessageCallback = std::function<Status(const Message&)>;
// Called once by a watch when it is subscribed, before its first delivery.
using ReadyCallback = std::function<void()>;

class DAL {
 public:
  virtual ~DAL() = default;

  // Writes.
  virtual Result<std::string> CreateTicket(const Context& ctx, const std::string& userID,
                                           const std::string& sessionID, const std::string& title,
                                           const std::string& message) = 0;
  virtual Result<Message> PutMessage(const Context& ctx, const std::string& message, const std::string& userID,
                                     const std::string& sessionID, const std::string& ticketID,
                                     const std::vector<std::string>& files) = 0;
  virtual Result<Message> PutSCResponse(const Context& ctx, const std::string& message, const std::string& userID,
                                        const std::string& sessionID, const std::string& ticketID,
                                        const std::vector<std::string>& files) = 0;
  virtual Result<Message> PutSCRequest(const Context& ctx, const std::string& userID, const std::string& sessionID,
                                       const std::string& ticketID) = 0;
  // Fails with ErrorKind::kNotFound when no ticket has that identifier.
  virtual Status UpdateTopMessage(const Context& ctx, const std::string& ticketID, const Message& msg) = 0;
  virtual Status SetTicketStatus(const Context& ctx, const std::string& ticket, const std::string& status) = 0;
  virtual Status SetRate(const Context& ctx, const std::string& ticket, std::int64_t rate) = 0;
  virtual Status SetAnswerer(const Context& ctx, const std::string& ticket, const std::string& answerer) = 0;

  // Reads. Lists are absent (Data == nullopt) when nothing matches.
  virtual Result<TicketList> GetTickets4Sess(const Context& ctx, const std::string& sessID) = 0;
  virtual Result<Ticket> GetTicket4Sess(const Context& ctx, const std::string& ticketID,
                                        const std::string& sessID) = 0;
  virtual Result<Ticket> GetTicket4User(const Context& ctx, const std::string& ticketID,
                                        const std::string& userID) = 0;
  // Up to `limit` (0: all) of the user's tickets in visitor order; Count is the
  // number of the user's tickets.
  virtual Result<TicketList> YieldUserTickets(const Context& ctx, const std::string& userID, std::int64_t limit) = 0;
  // Every stored message of the ticket in message order (CreatedAt, then ID).
  virtual Status YieldMessages(const Context& ctx, const std::string& ticketID, const MessageCallback& yield) = 0;
  // A page in staff order; `skip` is a page number. Negative skip: an error.
  virtual Result<TicketList> GetTicketPage(const Context& ctx, const std::string& state, const std::string& srch,
                                           std::int64_t limit, std::int64_t skip) = 0;
  virtual Result<std::optional<std::vector<Message>>> GetMessagesPage(const Context& ctx, const std::string& search,
                                                                      const std::string& ticketID,
                                                                      std::int64_t limit, std::int64_t offset) = 0;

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

  // Blocking watches over Feed(): they deliver the inserts and updates
  // committed after they subscribed, as whole current records, until the
  // context ends (no error) or the callback fails (its error). `ready` is
  // called once subscribed.
  Status WatchTickets(const Context& ctx, const std::string& userID, const TicketCallback& yield,
                      const ReadyCallback& ready = {});
  Status WatchAllTickets(const Context& ctx, const TicketCallback& yield, const ReadyCallback& ready = {});
  Status WatchMessages(const Context& ctx, const std::string& ticketID, const MessageCallback& yield,
                       const ReadyCallback& ready = {});
};

}  // namespace tovane::dal
