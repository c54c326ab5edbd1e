/*
 * Carries out the support service's ticket requests: creating tickets, posting messages, asking
 * for screenshots, paging through tickets and messages, assigning, rating and closing. Checks come
 * first and the store is reached only once they pass; its result is then turned into a body and an
 * Outcome for the caller. Creation and posting each have a returning form and a callback form that
 * share one answer step, which also sends the notification, so both forms answer alike. Those two
 * callback forms count themselves in a shared counter, and WaitAsync blocks until it falls to
 * zero.
 */
#include "service/ticket_ops.hpp"

#include "core/json.hpp"
#include "jwt/jwt.hpp"
#include "service/events.hpp"

#include <variant>

namespace tovane::service {

namespace bj = boost::json;

namespace {

constexpr const char* kInvalidPage = "invalid page";
constexpr const char* kSearchTooLong = "search text too long";
constexpr const char* kMessageTooLong = "message too long";

// A page size and number the stores can page by: neither negative, and the
// offset (size × number) within 64 bits.
bool ValidPage(std::int64_t amount, std::int64_t page) {
  std::int64_t offset = 0;
  // The builtin returns true on overflow, hence the negation. Size 50 and page 3 give offset 150
  // and pass; 4,000,000,000 for both gives 1.6e19, above the 64-bit limit of about 9.2e18, and is
  // refused. A size of 0 passes.
  return amount >= 0 && page >= 0 && !__builtin_mul_overflow(amount, page, &offset);
}

// The JSON form of an error value that carries only its message ("can not
// put message", "can not update ticket"): {}, so the text stays here.
OpResult MessageOnlyError(Outcome outcome) { return OpResult{bj::object{}, outcome}; }

// The JSON form of a store failure answered by Pick, Delegate and Vote.
OpResult StoreFailure(const Error& err) {
  bj::object o;
  o["error"] = err.message;
  return OpResult{std::move(o), Outcome::kRejected};
}

OpResult PlainRefusal(std::string text, Outcome outcome) {
  // The text is copied into the JSON value here and moved into plain_text afterwards; moving it
  // first would leave the JSON body without its text.
  OpResult r{bj::value(text), outcome};
  r.plain_text = std::move(text);
  return r;
}

}  // namespace

// One count per asynchronous write. The store callback holds this object through a shared_ptr, so
// the count drops when the last copy of that callback is destroyed, not when the store call
// returns.
TicketOps::InFlight::InFlight(TicketOps& ops) : ops_(ops) { ops_.async_pending_.fetch_add(1); }

TicketOps::InFlight::~InFlight() {
  if (ops_.async_pending_.fetch_sub(1) != 1) return;
  std::lock_guard lock(ops_.async_mu_);  // a waiter is either before its check or asleep
  ops_.async_cv_.notify_all();
}

// Returns at once when nothing is counted. It does not stop new operations from starting, so a
// caller that needs the count to stay at zero must first stop issuing them.
void TicketOps::WaitAsync() {
  std::unique_lock lock(async_mu_);
  async_cv_.wait(lock, [&] { return async_pending_.load() == 0; });
}

bj::value ToJson(const GetTicketsResp& resp) {
  model::TicketList list;
  // A null or empty page leaves the list's Data at its default, while Count is still passed on.
  if (resp.Data && !resp.Data->empty()) list.Data = resp.Data;
  list.Count = resp.Count;
  return model::ToJson(list);
}

// ---- Ticket creation ----

namespace {

// The checks of a creation before its write: the refusal, or the decoded
// request.
TextResult Refusal(const char* text, Outcome outcome) { return TextResult{outcome, text, /*refusal=*/true}; }

// The first failing check decides the answer, so a body lacking both title and message is told "No
// Title". The limit is in bytes and inclusive: with a limit of 10, a 10-byte message passes and an
// 11-byte one is refused.
std::variant<CreateTicketReq, TextResult> CheckCreate(std::string_view body, std::size_t max_message_bytes) {
  auto decoded = json::DecodeRecordText<CreateTicketReq>(body);
  if (!decoded) return Refusal("Invalid json", Outcome::kBadInput);
  if (decoded->Title.empty()) return Refusal("No Title", Outcome::kBadInput);
  if (decoded->Message.empty()) return Refusal("No Message", Outcome::kBadInput);
  if (decoded->Message.size() > max_message_bytes) return Refusal("Message too long", Outcome::kTooLarge);
  return std::move(*decoded);
}

}  // namespace

// Tells two store failures apart: no result at all, or a result without its message. Only a
// creation that has both sends the notification and returns the ticket's ID.
TextResult TicketOps::AnswerCreate(const Result<dal::CreatedTicket>& created,
                                   const std::shared_ptr<jwt::JwtAdapter>& claims) {
  if (!created) return Refusal("CannotCreateTicket", Outcome::kStoreFailure);
  if (!created->message) return Refusal("CannotCreateMessage", Outcome::kStoreFailure);
  notifications_.Notify(claims);
  return TextResult{Outcome::kOk, json::EncodeJson(json::EncodeRecord(CreateTicketResp{created->ticketID}))};
}

TextResult TicketOps::CreateTicket(const Context& ctx, std::string_view body) {
  auto checked = CheckCreate(body, max_message_bytes_);
  if (auto* no = std::get_if<TextResult>(&checked)) return std::move(*no);
  const CreateTicketReq& in = std::get<CreateTicketReq>(checked);

  auto claims = jwt::SessionOf(ctx);
  // The session is looked at after the body, so a malformed request without a session is answered
  // as bad input.
  if (!claims) return Refusal("No session", Outcome::kNoSession);

  // An anonymous session keeps the ticket it already has: the message goes
  // to that ticket as a post of the session.
  auto created = tickets_.CreateTicketWithMessage(ctx, claims->User, claims->Session, in.Title, in.Message,
                                                  /*reuseSessionTicket=*/claims->User.empty());
  return AnswerCreate(created, claims);
}

void TicketOps::CreateNotWritten(const Error& err) const { logger_.Emit(ErrorMarshal{err}); }

// Refusals reach `done` on the calling thread before this returns; otherwise `done` is called from
// the store's completion.
void TicketOps::CreateTicketAsync(const Context& ctx, std::string_view body, TextCompletion done) {
  auto checked = CheckCreate(body, max_message_bytes_);
  if (auto* no = std::get_if<TextResult>(&checked)) return done(std::move(*no));
  CreateTicketReq& in = std::get<CreateTicketReq>(checked);
  auto claims = jwt::SessionOf(ctx);
  if (!claims) return done(Refusal("No session", Outcome::kNoSession));
  // Same rule as in CreateTicket: an empty User marks the anonymous session whose existing ticket
  // is reused.
  const bool reuse = claims->User.empty();
  auto counted = std::make_shared<InFlight>(*this);
  tickets_.CreateTicketWithMessageAsync(
      ctx, claims->User, claims->Session, std::move(in.Title), std::move(in.Message), reuse,
      [this, claims, counted, done = std::move(done)](Result<dal::CreatedTicket> created) {
        done(AnswerCreate(created, claims));
      });
}

// ---- Messages and screenshot requests ----

OpResult TicketOps::AnswerPost(const Result<dal::Message>& stored, const std::shared_ptr<jwt::JwtAdapter>& claims) {
  if (!stored) {
    // An unknown ticket: the message is stored, the top message cannot be set.
    if (stored.error().Is(ErrorKind::kNotFound)) notifications_.Notify(claims);
    return MessageOnlyError(Outcome::kStoreFailure);  // can not put message / can not update ticket
  }
  notifications_.Notify(claims);
  return {};
}

OpResult TicketOps::PutMessage(const Context& ctx, const ReqPutMessage& req) {
  admission_.AdmitTicket(ctx, req.TicketID);
  if (req.Message.size() > max_message_bytes_) return PlainRefusal(kMessageTooLong, Outcome::kTooLarge);
  auto claims = jwt::SessionOf(ctx);
  // The message and the ticket's new top message in one store write.
  auto stored = tickets_.PostMessage(ctx, req.Message, claims->User, claims->Session, req.TicketID, {});
  return AnswerPost(stored, claims);
}

void TicketOps::PutMessageAsync(const Context& ctx, const ReqPutMessage& req, OpCompletion done) {
  // Admission refuses by throwing. The exception is handed to `done` as its first argument, so a
  // refusal arrives the same way as an answer; a null pointer there means the second argument
  // holds the result.
  try {
    admission_.AdmitTicket(ctx, req.TicketID);
  } catch (...) {
    return done(std::current_exception(), {});
  }
  if (req.Message.size() > max_message_bytes_) return done(nullptr, PlainRefusal(kMessageTooLong, Outcome::kTooLarge));
  auto claims = jwt::SessionOf(ctx);
  auto counted = std::make_shared<InFlight>(*this);
  tickets_.PostMessageAsync(ctx, req.Message, claims->User, claims->Session, req.TicketID,
                            [this, claims, counted, done = std::move(done)](Result<dal::Message> stored) {
                              done(nullptr, AnswerPost(stored, claims));
                            });
}

OpResult TicketOps::RequestScreenshot(const Context& ctx, const ReqScreenshot& req) {
  admission_.RequireStaff(ctx);
  auto claims = jwt::SessionOf(ctx);
  if (!tickets_.PutSCRequest(ctx, claims->User, claims->Session, req.TicketID))
    return MessageOnlyError(Outcome::kStoreFailure);
  return {};
}

void TicketOps::RequestScreenshotAsync(const Context& ctx, const ReqScreenshot& req, OpCompletion done) {
  try {
    admission_.RequireStaff(ctx);
  } catch (...) {
    return done(std::current_exception(), {});
  }
  auto claims = jwt::SessionOf(ctx);
  // This callback does not use `this`, so it takes no InFlight count and WaitAsync does not wait
  // for it.
  tickets_.PutSCRequestAsync(ctx, claims->User, claims->Session, req.TicketID,
                             [done = std::move(done)](Result<dal::Message> stored) {
                               done(nullptr, stored ? OpResult{} : MessageOnlyError(Outcome::kStoreFailure));
                             });
}

// ---- Queries and staff actions ----

OpResult TicketOps::GetTickets(const Context& ctx, const GetTicketsReq& req) {
  admission_.RequireStaff(ctx);
  // Checked before the query, so the store never receives a negative page or an offset that
  // overflows.
  if (!ValidPage(req.Amount, req.Page)) return PlainRefusal(kInvalidPage, Outcome::kBadInput);
  if (!dal::SearchWithinBounds(req.Search)) return PlainRefusal(kSearchTooLong, Outcome::kBadInput);
  auto page = tickets_.GetTicketPage(ctx, req.Status, req.Search, req.Amount, req.Page);
  if (!page) return MessageOnlyError(Outcome::kStoreFailure);
  return {ToJson(GetTicketsResp{page->Data, page->Count}), Outcome::kOk};
}

OpResult TicketOps::GetMessages(const Context& ctx, const GetMessagesReq& req) {
  admission_.AdmitTicket(ctx, req.TicketID);
  if (!ValidPage(req.Amount, req.Page)) return PlainRefusal(kInvalidPage, Outcome::kBadInput);
  if (!dal::SearchWithinBounds(req.Search)) return PlainRefusal(kSearchTooLong, Outcome::kBadInput);
  auto page = tickets_.GetMessagesPage(ctx, req.Search, req.TicketID, req.Amount, req.Page);
  if (!page) return MessageOnlyError(Outcome::kStoreFailure);
  // Null and empty pages both give the default result rather than an empty JSON array.
  if (!*page || (*page)->empty()) return {};
  bj::array list;
  list.reserve((*page)->size());
  for (const auto& m : **page) list.push_back(model::ToJson(m));
  return {std::move(list), Outcome::kOk};
}

OpResult TicketOps::Pick(const Context& ctx, const PickReq& req) {
  admission_.RequireStaff(ctx);
  auto claims = jwt::SessionOf(ctx);
  // Assigns the ticket to the caller's own user, whereas Delegate takes the answerer from the
  // request.
  if (Status st = tickets_.SetAnswerer(ctx, req.TicketID, claims->User); !st) return StoreFailure(st.error());
  return {};
}

OpResult TicketOps::Delegate(const Context& ctx, const DelegateReq& req) {
  admission_.RequireStaff(ctx);
  if (Status st = tickets_.SetAnswerer(ctx, req.TicketID, req.AnswererID); !st) return StoreFailure(st.error());
  return {};
}

OpResult TicketOps::Vote(const Context& ctx, const VoteReq& req) {
  admission_.AdmitTicket(ctx, req.TicketID);
  if (Status st = tickets_.SetRate(ctx, req.TicketID, req.Rate); !st) return StoreFailure(st.error());
  return {};
}

OpResult TicketOps::CloseTicket(const Context& ctx, const CloseTicketReq& req) {
  admission_.AdmitTicket(ctx, req.TicketID);
  // The status changes first, so a ticket whose status could not be set gets no closing notice.
  // Either failure answers with JSON null, unlike the {} or error object of the other operations.
  if (!tickets_.SetTicketStatus(ctx, req.TicketID, std::string(model::kStateClose)))
    return {bj::value(nullptr), Outcome::kRejected};
  // The closing notice: text, user and session are all "close".
  if (!tickets_.PutMessage(ctx, "close", "close", "close", req.TicketID, {}))
    return {bj::value(nullptr), Outcome::kRejected};
  return {json::EncodeRecord(CloseTicketResp{req.TicketID}), Outcome::kOk};
}

}  // namespace tovane::service
