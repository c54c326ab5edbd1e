// Ticket operations: creating a ticket, posting messages and screenshot
// requests, the ticket and message queries, and the staff actions (pick,
// delegate), votes and closing. Each admits its caller first (Admission) and
// returns its answer in JSON form; the answers are described at Tovane, whose
// routes delegate here. Blocking (store calls), safe for concurrent calls.
//
// The busiest ones (creation, posting, screenshot requests) have an
// asynchronous form too (*Async) for a store whose admission lookups are
// inline (dal::DAL::LookupsInline): admission and the checks run on the
// calling thread, the write is handed to the store, and the answer comes
// through a completion from the store's thread: the same answers, print
// lines and store calls in the same order as the blocking form.
#pragma once

#include <array>
#include <atomic>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/op_result.hpp"
#include "dal/dal.hpp"
#include "eventlog/logger.hpp"
#include "model/records.hpp"
#include "service/admission.hpp"
#include "service/notifications.hpp"

namespace tovane::service {

// ---- Request records (JSON bodies, decoded with the lenient rules) ----

struct CreateTicketReq {
  std::string Title;
  std::string Message;
  static constexpr std::array<std::string_view, 2> kJsonNames{"Title", "Message"};
};
BOOST_DESCRIBE_STRUCT(CreateTicketReq, (), (Title, Message))

struct ReqPutMessage {
  std::string Message;
  std::string TicketID;
  std::vector<std::string> Files;  // accepted, not used: messages are stored without files
  std::string Lang;                // accepted, not used
  static constexpr std::array<std::string_view, 4> kJsonNames{"message", "ticket", "files", "lang"};
};
BOOST_DESCRIBE_STRUCT(ReqPutMessage, (), (Message, TicketID, Files, Lang))

struct ReqScreenshot {
  std::string TicketID;
  std::string Lang;  // accepted, not used
  static constexpr std::array<std::string_view, 2> kJsonNames{"ticket", "lang"};
};
BOOST_DESCRIBE_STRUCT(ReqScreenshot, (), (TicketID, Lang))

struct GetTicketsReq {
  std::int64_t Amount = 0;
  std::int64_t Page = 0;
  std::string Search;
  std::string Status;
  static constexpr std::array<std::string_view, 4> kJsonNames{"amt", "page", "srch", "status"};
};
BOOST_DESCRIBE_STRUCT(GetTicketsReq, (), (Amount, Page, Search, Status))

struct GetMessagesReq {
  std::int64_t Amount = 0;
  std::int64_t Page = 0;
  std::string Search;
  std::string TicketID;
  static constexpr std::array<std::string_view, 4> kJsonNames{"amt", "page", "srch", "ticket"};
};
BOOST_DESCRIBE_STRUCT(GetMessagesReq, (), (Amount, Page, Search, TicketID))

struct PickReq {
  std::string TicketID;
  static constexpr std::array<std::string_view, 1> kJsonNames{"ticket"};
};
BOOST_DESCRIBE_STRUCT(PickReq, (), (TicketID))

struct DelegateReq {
  std::string TicketID;
  std::string AnswererID;
  static constexpr std::array<std::string_view, 2> kJsonNames{"ticket", "answerer"};
};
BOOST_DESCRIBE_STRUCT(DelegateReq, (), (TicketID, AnswererID))

struct VoteReq {
  std::string TicketID;
  std::int64_t Rate = 0;
  static constexpr std::array<std::string_view, 2> kJsonNames{"ticket", "rate"};
};
BOOST_DESCRIBE_STRUCT(VoteReq, (), (TicketID, Rate))

struct CloseTicketReq {
  std::string TicketID;
  static constexpr std::array<std::string_view, 1> kJsonNames{"ticket"};
};
BOOST_DESCRIBE_STRUCT(CloseTicketReq, (), (TicketID))

// ---- Response records ----

struct CreateTicketResp {
  std::string Ticket;
  static constexpr std::array<std::string_view, 1> kJsonNames{"Ticket"};
};
BOOST_DESCRIBE_STRUCT(CreateTicketResp, (), (Ticket))

struct CloseTicketResp {
  std::string TicketID;
  static constexpr std::array<std::string_view, 1> kJsonNames{"ticket"};
};
BOOST_DESCRIBE_STRUCT(CloseTicketResp, (), (TicketID))

// A list of tickets with the store's count; an absent or empty list is
// written as "data": null.
struct GetTicketsResp {
  std::optional<std::vector<model::Ticket>> Data;
  std::int64_t Count = 0;
  static constexpr std::array<std::string_view, 2> kJsonNames{"data", "count"};
};
boost::json::value ToJson(const GetTicketsResp& resp);

class TicketOps {
 public:
  // The store, `admission` and `notifications` belong to the caller and must
  // outlive this record. Message texts longer than `max_message_bytes` are
  // refused as too large.
  TicketOps(const eventlog::Logger& logger, dal::DAL& tickets, const Admission& admission, Notifications& notifications,
            std::size_t max_message_bytes)
      : logger_(logger),
        tickets_(tickets),
        admission_(admission),
        notifications_(notifications),
        max_message_bytes_(max_message_bytes) {}

  TextResult CreateTicket(const Context& ctx, std::string_view body);
  OpResult PutMessage(const Context& ctx, const ReqPutMessage& req);
  OpResult RequestScreenshot(const Context& ctx, const ReqScreenshot& req);

  // CreateTicket answering through `done`, once, from whichever thread
  // answers; `body` is read before this returns.
  void CreateTicketAsync(const Context& ctx, std::string_view body, TextCompletion done);
  // Reports a creation's answer that could not be written (ErrorMarshal).
  void CreateNotWritten(const Error& err) const;
  void PutMessageAsync(const Context& ctx, const ReqPutMessage& req, OpCompletion done);
  void RequestScreenshotAsync(const Context& ctx, const ReqScreenshot& req, OpCompletion done);
  // Waits until every asynchronous operation handed to the store has been
  // answered: their completions use this record.
  void WaitAsync();
  OpResult GetTickets(const Context& ctx, const GetTicketsReq& req);
  OpResult GetMessages(const Context& ctx, const GetMessagesReq& req);
  OpResult Pick(const Context& ctx, const PickReq& req);
  OpResult Delegate(const Context& ctx, const DelegateReq& req);
  OpResult Vote(const Context& ctx, const VoteReq& req);
  OpResult CloseTicket(const Context& ctx, const CloseTicketReq& req);

 private:
  // What a creation answers once its write is done.
  TextResult AnswerCreate(const Result<dal::CreatedTicket>& created, const std::shared_ptr<jwt::JwtAdapter>& claims);
  // What a post answers once its write is done; notifies as the post did.
  OpResult AnswerPost(const Result<dal::Message>& stored, const std::shared_ptr<jwt::JwtAdapter>& claims);

  // Counts an operation handed to the store until its completion returned.
  class InFlight {
   public:
    explicit InFlight(TicketOps& ops);
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight();

   private:
    TicketOps& ops_;
  };

  const eventlog::Logger logger_;
  // Counted without the lock; the last one to end takes it to wake WaitAsync.
  std::mutex async_mu_;
  std::condition_variable async_cv_;
  std::atomic<std::size_t> async_pending_{0};
  dal::DAL& tickets_;
  const Admission& admission_;
  Notifications& notifications_;
  const std::size_t max_message_bytes_;
};

}  // namespace tovane::service
