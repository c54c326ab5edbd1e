// The service record's life, caller admission, ticket creation and the typed
// operations of messages, queries and staff actions.
#include "service/tovane.hpp"

#include <cstdio>

#include "core/json.hpp"
#include "eventlog/privacy.hpp"
#include "profile/errors.hpp"
#include "service/events.hpp"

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
  return amount >= 0 && page >= 0 && !__builtin_mul_overflow(amount, page, &offset);
}

// The JSON form of an error value that carries only its message ("can not
// put message", "can not update ticket"): {}, so the text stays here.
OpResult MessageOnlyError(int status) { return OpResult{bj::object{}, status}; }

// The JSON form of a store failure answered by Pick, Delegate and Vote.
OpResult StoreFailure(const Error& err) {
  bj::object o;
  o["error"] = err.message;
  return OpResult{std::move(o), 400};
}

OpResult PlainRefusal(std::string text, int status) {
  OpResult r{bj::value(text), status};
  r.plain_text = std::move(text);
  return r;
}

}  // namespace

LinePrinter StdoutLines() {
  return [](const std::string& line) {
    static std::mutex mu;
    std::string out = eventlog::EscapeControls(line);  // a value cannot start a line
    out.push_back('\n');
    std::lock_guard lock(mu);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
}

std::string SafeExtension(std::string_view field_name) {
  auto dot = field_name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? field_name : field_name.substr(dot + 1);
  if (ext.empty() || ext.size() > 16) return "bin";
  for (unsigned char c : ext) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return "bin";
  }
  return std::string(ext);
}

bj::value ToJson(const GetTicketsResp& resp) {
  model::TicketList list;
  if (resp.Data && !resp.Data->empty()) list.Data = resp.Data;
  list.Count = resp.Count;
  return model::ToJson(list);
}

Tovane::Tovane(const eventlog::Logger& root, dal::DAL& ticket_store, profile::LayerMongoDb& profile_store,
               dal::BlobStore& blob_store, std::shared_ptr<Notifier> staff_notifier, WorkPool& work,
               ServiceOptions options)
    : logger(root.Module("Service")),
      dal(ticket_store),
      ral(profile_store),
      bs(blob_store),
      notifier(std::move(staff_notifier)),
      work_(work),
      options_(std::move(options)),
      print_line_(options_.print_line ? options_.print_line : StdoutLines()),
      notify_pool_(options_.notify_threads, options_.notify_queue, "notify"),
      upload_pool_(options_.upload_threads, options_.upload_queue, "upload"),
      lifetime_(Context::Background().WithCancel()) {}

Tovane::~Tovane() { Shutdown(); }

void Tovane::Shutdown() {
  {
    std::lock_guard lock(tasks_mu_);
    if (shutting_down_) return;
    shutting_down_ = true;
  }
  stopStreamJobs();
  notify_pool_.Drain(options_.shutdown_grace);
  lifetime_.Cancel();
  notify_pool_.Stop();
  upload_pool_.Stop();
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

bool Tovane::DrainNotifications(std::chrono::milliseconds limit) { return notify_pool_.Drain(limit); }

std::size_t Tovane::PendingStreamJobs() const {
  std::lock_guard lock(tasks_mu_);
  return tasks_;
}

bool Tovane::enterTask() {
  std::lock_guard lock(tasks_mu_);
  if (shutting_down_) return false;
  ++tasks_;
  return true;
}

void Tovane::leaveTask() {
  // Notified under the lock: Shutdown may destroy the record as soon as it
  // sees the count reach zero.
  std::lock_guard lock(tasks_mu_);
  --tasks_;
  tasks_cv_.notify_all();
}

bool Tovane::post(std::function<void()> job) {
  if (!enterTask()) return false;
  bool posted = work_.Post([this, job = std::move(job)] {
    struct Leave {
      Tovane* self;
      ~Leave() { self->leaveTask(); }
    } leave{this};
    job();
  });
  if (!posted) leaveTask();
  return posted;
}

void Tovane::print(const std::string& line) const { print_line_(line); }

bool Tovane::isStaff(std::string_view role) { return role == kRoleAdmin || role == kRoleManager; }

Result<std::string> Tovane::roleOf(const Context& ctx, const std::string& user) {
  return ral.GetProfileRole(ctx, user);
}

// ---- Caller admission ----

void Tovane::requireStaff(const Context& ctx) {
  auto claims = SessionOf(ctx);
  if (!claims || claims->User.empty()) throw profile::Unauthenticated();
  auto role = roleOf(ctx, claims->User);
  if (!role || !isStaff(*role)) throw profile::Forbidden();
}

void Tovane::admitTicket(const Context& ctx, const std::string& ticket) {
  auto claims = SessionOf(ctx);
  if (!claims) throw profile::Unauthenticated();
  if (!claims->User.empty()) {
    auto role = roleOf(ctx, claims->User);
    if (role && isStaff(*role)) return;
    if (dal.GetTicket4User(ctx, ticket, claims->User)) return;
    throw profile::Forbidden();
  }
  if (dal.GetTicket4Sess(ctx, ticket, claims->Session)) return;
  throw profile::Forbidden();
}

// ---- Ticket creation ----

void Tovane::CreateTicket(http::ResponseWriter& w, http::Request& req) {
  auto decoded = json::DecodeRecordText<CreateTicketReq>(req.body);
  if (!decoded) return http::Error(w, "Invalid json", 400);
  const CreateTicketReq& in = *decoded;
  if (in.Title.empty()) return http::Error(w, "No Title", 400);
  if (in.Message.empty()) return http::Error(w, "No Message", 400);
  if (in.Message.size() > options_.max_message_bytes) return http::Error(w, "Message too long", 413);

  auto claims = SessionOf(req.ctx);
  if (!claims) return http::Error(w, "No session", 405);

  // An anonymous session keeps the ticket it already has: the message goes
  // to that ticket as a post of the session.
  auto created = dal.CreateTicketWithMessage(req.ctx, claims->User, claims->Session, in.Title, in.Message,
                                             /*reuseSessionTicket=*/claims->User.empty());
  if (!created) return http::Error(w, "CannotCreateTicket", 500);
  if (!created->message) return http::Error(w, "CannotCreateMessage", 500);
  Notify(claims);

  std::string body = json::EncodeJson(json::EncodeRecord(CreateTicketResp{created->ticketID}));
  if (Status st = w.Write(body); !st) logger.Emit(ErrorMarshal{st.error()});
}

// ---- Messages and screenshot requests ----

OpResult Tovane::PutMessage(const Context& ctx, ReqPutMessage req) {
  admitTicket(ctx, req.TicketID);
  if (req.Message.size() > options_.max_message_bytes) return PlainRefusal(kMessageTooLong, 413);
  auto claims = SessionOf(ctx);
  // The message and the ticket's new top message in one store write.
  auto stored = dal.PostMessage(ctx, req.Message, claims->User, claims->Session, req.TicketID, {});
  if (!stored) {
    // An unknown ticket: the message is stored, the top message cannot be set.
    if (stored.error().Is(ErrorKind::kNotFound)) Notify(claims);
    return MessageOnlyError(500);  // can not put message / can not update ticket
  }
  Notify(claims);
  return {};
}

OpResult Tovane::RequestScreenshot(const Context& ctx, ReqScreenshot req) {
  requireStaff(ctx);
  auto claims = SessionOf(ctx);
  if (!dal.PutSCRequest(ctx, claims->User, claims->Session, req.TicketID)) return MessageOnlyError(500);
  return {};
}

// ---- Queries and staff actions ----

OpResult Tovane::GetTickets(const Context& ctx, GetTicketsReq req) {
  requireStaff(ctx);
  if (!ValidPage(req.Amount, req.Page)) return PlainRefusal(kInvalidPage, 400);
  if (!dal::SearchWithinBounds(req.Search)) return PlainRefusal(kSearchTooLong, 400);
  auto page = dal.GetTicketPage(ctx, req.Status, req.Search, req.Amount, req.Page);
  if (!page) return MessageOnlyError(500);
  return {ToJson(GetTicketsResp{page->Data, page->Count}), 200};
}

OpResult Tovane::GetMessages(const Context& ctx, GetMessagesReq req) {
  admitTicket(ctx, req.TicketID);
  if (!ValidPage(req.Amount, req.Page)) return PlainRefusal(kInvalidPage, 400);
  if (!dal::SearchWithinBounds(req.Search)) return PlainRefusal(kSearchTooLong, 400);
  auto page = dal.GetMessagesPage(ctx, req.Search, req.TicketID, req.Amount, req.Page);
  if (!page) return MessageOnlyError(500);
  if (!*page || (*page)->empty()) return {};
  bj::array list;
  list.reserve((*page)->size());
  for (const auto& m : **page) list.push_back(model::ToJson(m));
  return {std::move(list), 200};
}

OpResult Tovane::Pick(const Context& ctx, PickReq req) {
  requireStaff(ctx);
  auto claims = SessionOf(ctx);
  if (Status st = dal.SetAnswerer(ctx, req.TicketID, claims->User); !st) return StoreFailure(st.error());
  return {};
}

OpResult Tovane::Delegate(const Context& ctx, DelegateReq req) {
  requireStaff(ctx);
  if (Status st = dal.SetAnswerer(ctx, req.TicketID, req.AnswererID); !st) return StoreFailure(st.error());
  return {};
}

OpResult Tovane::Vote(const Context& ctx, VoteReq req) {
  admitTicket(ctx, req.TicketID);
  if (Status st = dal.SetRate(ctx, req.TicketID, req.Rate); !st) return StoreFailure(st.error());
  return {};
}

OpResult Tovane::CloseTicket(const Context& ctx, CloseTicketReq req) {
  admitTicket(ctx, req.TicketID);
  if (!dal.SetTicketStatus(ctx, req.TicketID, std::string(model::kStateClose))) return {bj::value(nullptr), 400};
  // The closing notice: text, user and session are all "close".
  if (!dal.PutMessage(ctx, "close", "close", "close", req.TicketID, {})) return {bj::value(nullptr), 400};
  return {json::EncodeRecord(CloseTicketResp{req.TicketID}), 200};
}

}  // namespace tovane::service
