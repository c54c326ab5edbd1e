// A ticket store that hands every call on to another one. A test double
// derives from it and overrides only the calls it watches or makes fail; the
// rest reach the real store unchanged (the defaults of dal::DAL included, so
// that a store's own one-transaction forms stay in use).
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "dal/dal.hpp"

namespace tovane::testing_support {

// Passes each store call straight to the wrapped store and returns its result, error or value, as
// it came. Nothing is cached, checked or retried here, and the wrapper's one field of its own is
// the reference to that store. A call enters through the virtual method, where a derived double
// may step in, and from there runs wholly inside the wrapped store, which knows nothing of the
// wrapper. A double therefore sees the calls made through it, not those the store makes on itself.
class ForwardingDal : public dal::DAL {
 public:
  // The store is borrowed, not owned: it must outlive this object, including the destructor.
  explicit ForwardingDal(dal::DAL& next) : next_(next) {}
  // The asynchronous defaults end before the store this one hands on to.
  ~ForwardingDal() override { StopAsync(); }

  // The user comes first and the message last here, while PutMessage takes the message first. All
  // of these are strings, so swapped arguments would still compile.
  Result<std::string> CreateTicket(const Context& ctx, const std::string& userID, const std::string& sessionID,
                                   const std::string& title, const std::string& message) override {
    return next_.CreateTicket(ctx, userID, sessionID, title, message);
  }
  Result<model::Message> PutMessage(const Context& ctx, const std::string& message, const std::string& userID,
                                    const std::string& sessionID, const std::string& ticketID,
                                    const std::vector<std::string>& files) override {
    return next_.PutMessage(ctx, message, userID, sessionID, ticketID, files);
  }
  Result<model::Message> PutSCResponse(const Context& ctx, const std::string& message, const std::string& userID,
                                       const std::string& sessionID, const std::string& ticketID,
                                       const std::vector<std::string>& files) override {
    return next_.PutSCResponse(ctx, message, userID, sessionID, ticketID, files);
  }
  Result<model::Message> PutSCRequest(const Context& ctx, const std::string& userID, const std::string& sessionID,
                                      const std::string& ticketID) override {
    return next_.PutSCRequest(ctx, userID, sessionID, ticketID);
  }
  // The attachments arrive as full records here, not as the file names that PutMessage takes, and
  // go on by reference without a copy.
  Result<model::Message> PutUpload(const Context& ctx, const std::string& message, const std::string& userID,
                                   const std::string& sessionID, const std::string& ticketID,
                                   const std::vector<model::Attachment>& attachments, bool screenshot) override {
    return next_.PutUpload(ctx, message, userID, sessionID, ticketID, attachments, screenshot);
  }
  Status UpdateTopMessage(const Context& ctx, const std::string& ticketID, const model::Message& msg) override {
    return next_.UpdateTopMessage(ctx, ticketID, msg);
  }
  Status SetTicketStatus(const Context& ctx, const std::string& ticket, const std::string& status) override {
    return next_.SetTicketStatus(ctx, ticket, status);
  }
  Status SetRate(const Context& ctx, const std::string& ticket, std::int64_t rate) override {
    return next_.SetRate(ctx, ticket, rate);
  }
  Status SetAnswerer(const Context& ctx, const std::string& ticket, const std::string& answerer) override {
    return next_.SetAnswerer(ctx, ticket, answerer);
  }
  // Handed on whole instead of being built from this object's PutMessage. An override of
  // PutMessage in a double is thus not reached from here; a double that must catch every posted
  // message overrides both.
  Result<model::Message> PostMessage(const Context& ctx, const std::string& message, const std::string& userID,
                                     const std::string& sessionID, const std::string& ticketID,
                                     const std::vector<std::string>& files) override {
    return next_.PostMessage(ctx, message, userID, sessionID, ticketID, files);
  }
  // The same holds for this combined call: it does not pass through CreateTicket or PutMessage of
  // the double, so a failure injected there leaves it working.
  Result<dal::CreatedTicket> CreateTicketWithMessage(const Context& ctx, const std::string& userID,
                                                     const std::string& sessionID, const std::string& title,
                                                     const std::string& message, bool reuseSessionTicket) override {
    return next_.CreateTicketWithMessage(ctx, userID, sessionID, title, message, reuseSessionTicket);
  }
  Result<model::TicketList> GetTickets4Sess(const Context& ctx, const std::string& sessID) override {
    return next_.GetTickets4Sess(ctx, sessID);
  }
  Result<model::Ticket> GetTicket4Sess(const Context& ctx, const std::string& ticketID,
                                       const std::string& sessID) override {
    return next_.GetTicket4Sess(ctx, ticketID, sessID);
  }
  Result<model::Ticket> GetTicket4User(const Context& ctx, const std::string& ticketID,
                                       const std::string& userID) override {
    return next_.GetTicket4User(ctx, ticketID, userID);
  }
  Result<model::TicketList> YieldUserTickets(const Context& ctx, const std::string& userID,
                                             std::int64_t limit) override {
    return next_.YieldUserTickets(ctx, userID, limit);
  }
  // The caller's callback goes to the store as it is, so the records bypass this class. A double
  // that wants to see or alter them has to pass on a callback of its own that wraps `yield`.
  Status YieldMessages(const Context& ctx, const std::string& ticketID, const dal::MessageCallback& yield) override {
    return next_.YieldMessages(ctx, ticketID, yield);
  }
  Status YieldMessagesAfter(const Context& ctx, const std::string& ticketID, const dal::MessageCursor& after,
                            std::size_t limit, const dal::MessageCallback& yield) override {
    return next_.YieldMessagesAfter(ctx, ticketID, after, limit, yield);
  }
  // A separate entry point from YieldMessagesAfter: overriding one of the two does not affect the
  // other.
  Status YieldMessagesAfterInline(const Context& ctx, const std::string& ticketID, const dal::MessageCursor& after,
                                  std::size_t limit, const dal::MessageCallback& yield) override {
    return next_.YieldMessagesAfterInline(ctx, ticketID, after, limit, yield);
  }
  // `limit` comes before `skip`, and both are the same integer type, so the compiler would not
  // notice a swap.
  Result<model::TicketList> GetTicketPage(const Context& ctx, const std::string& state, const std::string& srch,
                                          std::int64_t limit, std::int64_t skip) override {
    return next_.GetTicketPage(ctx, state, srch, limit, skip);
  }
  // Three outcomes pass through and stay distinct: an error, a result without a list, and a list,
  // which may be empty.
  Result<std::optional<std::vector<model::Message>>> GetMessagesPage(const Context& ctx, const std::string& search,
                                                                     const std::string& ticketID, std::int64_t limit,
                                                                     std::int64_t offset) override {
    return next_.GetMessagesPage(ctx, search, ticketID, limit, offset);
  }
  Result<model::Additional> GetAdditionalData(const Context& ctx, const std::string& id) override {
    return next_.GetAdditionalData(ctx, id);
  }
  Result<std::unordered_set<std::string>> NamedFiles(const Context& ctx) override { return next_.NamedFiles(ctx); }
  // This is the wrapped store's own feed, not a second one. Subscribers who come through the
  // double share it with those who use the store directly, and see the changes published there
  // whichever way the write came in.
  dal::ChangeFeed& Feed() override { return next_.Feed(); }

 protected:
  // Lets a derived double reach the real store from its overrides, for instance to let the first
  // call through and fail the second, while the reference itself stays private.
  dal::DAL& next() { return next_; }

 private:
  // A reference cannot be rebound, so a double stays with one store for its whole life and cannot
  // be assigned to.
  dal::DAL& next_;
};

}  // namespace tovane::testing_support
