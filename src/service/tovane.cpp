// The service record's life, and the facade's delegation to its units.
#include "service/tovane.hpp"

#include "core/lines.hpp"
#include "eventlog/privacy.hpp"

namespace tovane::service {

// Builds the service's units in dependency order, forwards the facade's calls to them and takes
// them down again in a fixed sequence. Admission is shared by the uploads, ticket operations and
// streams, while the ticket operations also hold the notifications, so a post can lead to a staff
// notification. One lifetime context, cancelled during Shutdown, is handed to the notifications
// and uploads. The forwarding methods add no checks or locking of their own; answers and refusals
// come from the units.
LinePrinter StdoutLines() {
  return [](const std::string& line) { lines::Write(line); };
}

// Members are initialised in their declaration order, which this list follows. The options are
// moved into options_ first, so everything after must read options_, not the emptied parameter.
// Units keep references to members built before them; reverse destruction ends streams_ and ops_
// before the admission and notifications they use. Reordering the fields in the class would break
// both.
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
      lifetime_(Context::Background().WithCancel()),
      admission_(dal, ral),
      notifications_(dal, ral, notifier, lifetime_,
                     NotificationOptions{options_.staff_chat_id, options_.notify_threads, options_.notify_queue},
                     print_line_),
      uploads_(dal, bs, admission_, lifetime_, UploadOptions{options_.upload_threads, options_.upload_queue},
               print_line_),
      ops_(logger, dal, admission_, notifications_, options_.max_message_bytes),
      streams_(dal, admission_, work_,
               StreamOptions{options_.stream_queue, options_.replay_backlog, options_.stall_limit,
                             options_.max_streams_per_session, options_.replay_page, options_.replay_page_bytes,
                             options_.inline_replay_page},
               print_line_) {}

// Runs while all members are still alive, so background work can finish before the units it uses
// are destroyed. After an explicit Shutdown this call does nothing.
Tovane::~Tovane() { Shutdown(); }

void Tovane::Shutdown() {
  {
    // The lock covers only the flag and is released before the long waits below. A second caller
    // therefore returns at once, even if the first is still waiting.
    std::lock_guard lock(shutdown_mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  ops_.WaitAsync();  // their completions notify and use the operations
  streams_.StopJobs();
  // Comes after the asynchronous operations have ended, so notifications their completions queued
  // share this grace period.
  notifications_.Drain(options_.shutdown_grace);
  // Cancelled only after the drain: the notifications hold this context, and ending it earlier
  // would cut their grace period short.
  lifetime_.Cancel();
  notifications_.Stop();
  uploads_.Stop();
  // Stream jobs run on the assembly's work pool, which this record does not stop, so they must be
  // waited for before streams_ goes away.
  streams_.WaitJobs();
}

bool Tovane::DrainNotifications(std::chrono::milliseconds limit) { return notifications_.Drain(limit); }

std::size_t Tovane::PendingStreamJobs() const { return streams_.PendingJobs(); }

std::size_t Tovane::OpenStreams() const { return streams_.Open(); }

EventQueuePtr Tovane::GetList(const Context& ctx) { return streams_.GetList(ctx); }

EventQueuePtr Tovane::Subscribe(const Context& ctx) { return streams_.Subscribe(ctx); }

// ---- Caller admission ----

void Tovane::requireStaff(const Context& ctx) { admission_.RequireStaff(ctx); }

void Tovane::admitTicket(const Context& ctx, const std::string& ticket) { admission_.AdmitTicket(ctx, ticket); }

// ---- Ticket operations ----

TextResult Tovane::CreateTicket(const Context& ctx, std::string_view body) { return ops_.CreateTicket(ctx, body); }
void Tovane::CreateNotWritten(const Error& err) { ops_.CreateNotWritten(err); }
OpResult Tovane::PutMessage(const Context& ctx, ReqPutMessage req) { return ops_.PutMessage(ctx, req); }
void Tovane::CreateTicketAsync(const Context& ctx, std::string_view body, TextCompletion done) {
  ops_.CreateTicketAsync(ctx, body, std::move(done));
}
// The request record is this call's own parameter and ends on return, while the completion may run
// later on the store's thread; the write must not refer to it.
void Tovane::PutMessageAsync(const Context& ctx, ReqPutMessage req, OpCompletion done) {
  ops_.PutMessageAsync(ctx, req, std::move(done));
}
void Tovane::RequestScreenshotAsync(const Context& ctx, ReqScreenshot req, OpCompletion done) {
  ops_.RequestScreenshotAsync(ctx, req, std::move(done));
}
OpResult Tovane::RequestScreenshot(const Context& ctx, ReqScreenshot req) { return ops_.RequestScreenshot(ctx, req); }
OpResult Tovane::GetTickets(const Context& ctx, GetTicketsReq req) { return ops_.GetTickets(ctx, req); }
OpResult Tovane::GetMessages(const Context& ctx, GetMessagesReq req) { return ops_.GetMessages(ctx, req); }
OpResult Tovane::Pick(const Context& ctx, PickReq req) { return ops_.Pick(ctx, req); }
OpResult Tovane::Delegate(const Context& ctx, DelegateReq req) { return ops_.Delegate(ctx, req); }
OpResult Tovane::Vote(const Context& ctx, VoteReq req) { return ops_.Vote(ctx, req); }
OpResult Tovane::CloseTicket(const Context& ctx, CloseTicketReq req) { return ops_.CloseTicket(ctx, req); }

// ---- Notifications and uploads ----

void Tovane::Notify(std::shared_ptr<jwt::JwtAdapter> claims) { notifications_.Notify(std::move(claims)); }

TextResult Tovane::PutFile(const Context& ctx, const UploadForm& in) { return uploads_.PutFiles(ctx, in); }
TextResult Tovane::PutSC(const Context& ctx, const UploadForm& in) { return uploads_.PutScreenshot(ctx, in); }
void Tovane::UploadNotWritten(const Error& err) { uploads_.NotWritten(err); }
// Hands the admission result back as a Status, where admitTicket raises its refusals.
Status Tovane::AdmitUpload(const Context& ctx, const std::string& ticket) { return admission_.Check(ctx, ticket); }
FileDownload Tovane::OpenFile(const Context& ctx, const std::string& ticket, const std::string& object) {
  return uploads_.OpenFile(ctx, ticket, object);
}

}  // namespace tovane::service
