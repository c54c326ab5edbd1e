// Tovane: the support service behind every /support/ route. One instance is
// built by the assembly and shared, read-only, by all request tasks and by the
// background work it starts.
//
// Who owns what: the ticket store (`dal`), the profile and role store (`ral`),
// the blob store (`bs`) and the work pool belong to the assembly and must
// outlive this record; the optional `notifier` is shared. The record is the
// facade the routes bind to; its concerns live in their own units, which it
// owns: caller admission (Admission), the ticket operations (TicketOps), the
// staff notifications (Notifications, with its pool: a full queue drops the
// notification), the uploads and attachments (Uploads, with its pool: a full
// queue runs the upload on the request's own thread) and the event streams
// (Streams). Destroying the record (or Shutdown) gives queued
// notifications a short grace period, then waits for the background work that
// refers to it; do it after the server has stopped, so that request contexts
// have ended and stream producers are not waiting on their clients.
//
// How the operations run (no network types, no coroutines here; what
// happened is an Outcome, whose HTTP status the adapters choose):
// - Typed operations (PutMessage ... CloseTicket) are blocking; the JSON
//   adapter runs them on the work pool. The busiest have asynchronous forms
//   that the adapters run on the I/O thread when the stores allow it: only
//   the store write leaves that thread. They return their result already in
//   JSON form. Admission refusals are raised as profile::Unauthenticated /
//   profile::Forbidden and answered by the recovery middleware.
// - Plain operations (CreateTicket, PutFile, PutSC) are blocking too and
//   answer a TextResult; the plain adapter runs them on the work pool and
//   writes the answer.
// - Stream emitters (GetList, Subscribe) are called on the request's task and
//   return the stream's queue at once; their lookups and replay pages run as
//   short jobs on the work pool (none waits for a client: the next page is
//   queued when the client has taken the last; with a store that answers
//   inline a conversation's lookups and first short page run on the calling
//   thread), and their live phase is a
//   non-blocking subscription on the ticket store's change feed that lasts
//   until the request context ends or the adapter lets go of the queue.
//
// Every operation is safe for concurrent calls.
#pragma once

#include <array>
#include <atomic>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blob/blob_store.hpp"
#include "core/context.hpp"
#include "core/event_queue.hpp"
#include "core/form.hpp"
#include "core/op_result.hpp"
#include "core/result.hpp"
#include "core/work_pool.hpp"
#include "dal/dal.hpp"
#include "eventlog/logger.hpp"
#include "jwt/jwt.hpp"
#include "model/records.hpp"
#include "profile/layer.hpp"
#include "service/admission.hpp"
#include "service/line_printer.hpp"
#include "service/notifications.hpp"
#include "service/notifier.hpp"
#include "service/streams.hpp"
#include "service/ticket_ops.hpp"
#include "service/uploads.hpp"

namespace tovane::service {

// Writes diagnostic lines to standard output, each with its line feed in
// one piece.
LinePrinter StdoutLines();

struct ServiceOptions {
  std::int64_t staff_chat_id = 0;  // the Telegram chat of the notifications
  std::size_t notify_threads = 2;
  std::size_t notify_queue = 1'000;                 // notifications waiting beyond this are dropped
  std::size_t upload_threads = 4;                   // uploads of all requests share these threads
  std::size_t upload_queue = 64;                    // beyond this, a request uploads on its own thread
  std::size_t stream_queue = 256;                   // values an event stream may hold for a slow client
  std::size_t replay_backlog = 10'000;              // live changes a stream may hold back during its replay
  std::chrono::milliseconds stall_limit{30'000};    // a full stream whose client takes nothing this long is ended
  std::size_t max_streams_per_session = 16;         // open streams of one session token; the next is refused (429)
  std::size_t replay_page = 64;                     // messages a replay reads from the store at a time
  std::size_t replay_page_bytes = 512u << 10;       // ... and about this many bytes of JSON at most
  std::size_t inline_replay_page = 16;              // a conversation's first messages, read on the request's thread
  std::chrono::milliseconds shutdown_grace{2'000};  // for queued notifications
  LinePrinter print_line;                           // diagnostic lines; standard output when empty
  std::size_t max_message_bytes = 65'536;           // longer message texts are refused with 413
};

// The caller's session claims in the context, or nullptr.
using jwt::SessionOf;

class Tovane {
 public:
  // `logger` is the root event logger; the record logs through its child
  // "Service". `notifier` may be null: notifications then make their lookups
  // and send nothing.
  Tovane(const eventlog::Logger& logger, dal::DAL& dal, profile::LayerMongoDb& ral, dal::BlobStore& bs,
         std::shared_ptr<Notifier> notifier, WorkPool& work, ServiceOptions options = {});
  ~Tovane();
  Tovane(const Tovane&) = delete;
  Tovane& operator=(const Tovane&) = delete;

  // The service record's fields, in their order.
  const eventlog::Logger logger;
  dal::DAL& dal;
  profile::LayerMongoDb& ral;
  dal::BlobStore& bs;
  const std::shared_ptr<Notifier> notifier;

  // /support/create with the request body. Success: ok with {"Ticket":"<id>"}
  // (no line feed, no content type of its own). Refusals (plain text): bad
  // input "Invalid json", "No Title", "No Message"; no session "No session";
  // store failure "CannotCreateTicket", "CannotCreateMessage"; too large
  // "Message too long" beyond ServiceOptions::max_message_bytes. An anonymous session
  // that has a ticket gets that ticket's id, and the message is posted to it
  // (stored, made the top message, notified as a post); the ticket and its
  // first message are one store write where the store allows it.
  TextResult CreateTicket(const Context& ctx, std::string_view body);
  // Reports a creation's answer that could not be written: an ErrorMarshal
  // event on the service's logger.
  void CreateNotWritten(const Error& err);

  // Typed operations. Results in JSON form: an absent value is null, an error
  // that carries only its message is {}. The numbers are the statuses the
  // adapters give these outcomes: 200 ok, 400 bad input or rejected, 413 too
  // large, 500 store failure.
  // PutMessage: 200 null; 500 {} ("can not put message" / "can not update
  // ticket"); 413 plain text "message too long". Ticket check first.
  OpResult PutMessage(const Context& ctx, ReqPutMessage req);
  // RequestScreenshot: 200 null; 500 {} ("can not put message"). Staff check.
  OpResult RequestScreenshot(const Context& ctx, ReqScreenshot req);
  // GetTickets: 200 GetTicketsResp; 400 plain text "invalid page" for a
  // negative page size or number or one whose offset overflows, 400
  // "search text too long" beyond dal::kMaxSearchBytes or
  // dal::kMaxSearchTerms; 500 {} when the query fails. Staff check.
  OpResult GetTickets(const Context& ctx, GetTicketsReq req);
  // GetMessages: 200 list of messages (null when empty); 400 "invalid page",
  // 400 "search text too long" as GetTickets; 500 {}. Ticket check.
  OpResult GetMessages(const Context& ctx, GetMessagesReq req);
  // Pick, Delegate, Vote: 200 null; 400 {"error":"<store failure>"} when the
  // store refuses the write. Pick/Delegate: staff check; Vote: ticket check.
  OpResult Pick(const Context& ctx, PickReq req);
  OpResult Delegate(const Context& ctx, DelegateReq req);
  OpResult Vote(const Context& ctx, VoteReq req);
  // CloseTicket: sets "close", stores the closing notice; 200 {"ticket":id};
  // 400 null when either write fails. Ticket check.
  OpResult CloseTicket(const Context& ctx, CloseTicketReq req);

  // The asynchronous forms of CreateTicket, PutMessage and RequestScreenshot
  // (TicketOps): admission and checks on the calling thread, the write on
  // the store, the answer through `done`. For a store whose admission
  // lookups are inline (AnswersInline()); otherwise the calling thread
  // would block on them.
  void CreateTicketAsync(const Context& ctx, std::string_view body, TextCompletion done);
  void PutMessageAsync(const Context& ctx, ReqPutMessage req, OpCompletion done);
  void RequestScreenshotAsync(const Context& ctx, ReqScreenshot req, OpCompletion done);
  // True when the ticket store's admission lookups may run on an I/O thread
  // (the embedded store; the profile store beside it caches roles).
  bool AnswersInline() const { return dal.LookupsInline(); }

  // Caller admission: return when admitted, else raise
  // profile::Unauthenticated or profile::Forbidden. Blocking (store lookups).
  void requireStaff(const Context& ctx);                            // NOLINT: the system's own name
  void admitTicket(const Context& ctx, const std::string& ticket);  // NOLINT

  // Event-stream emitters (/support/subscribe and /support/ticket): the
  // stream's queue, or nullptr when the context holds no session. A session
  // that already holds max_streams_per_session open streams is refused with
  // StreamRefused (429).
  EventQueuePtr GetList(const Context& ctx);
  EventQueuePtr Subscribe(const Context& ctx);

  // /support/sendFiles and /support/sendSC with the request's parsed form,
  // or the parser's error text. Answers: ok with {"message":"<id>"}; bad
  // input (400) "not authorized", "no ticket", "no multipart", "no files",
  // "can not parse multipart <why>"; store failure (500) "can not store
  // files <why>", "can not store message <why>". Never as refusals: the
  // text is the body, with no content type of its own.
  TextResult PutFile(const Context& ctx, const UploadForm& in);
  TextResult PutSC(const Context& ctx, const UploadForm& in);
  // Reports an upload's answer that could not be written: a
  // "CAN NOT WRITE <why>" line.
  void UploadNotWritten(const Error& err);
  // admitTicket as a value, for the upload routes' body sink (which checks
  // a leading ticket field before any file is kept). Blocking.
  Status AdmitUpload(const Context& ctx, const std::string& ticket);

  // /support/file: opens the object `object` of the ticket for its owner (the
  // ticket's session, or its user) or staff; admission as admitTicket. Not
  // found "no such file" when the blob store has no such object, forbidden
  // "forbidden" when no message of this ticket names it, bad input without
  // ticket or object name. Blocking: only opens the object; the caller reads it.
  FileDownload OpenFile(const Context& ctx, const std::string& ticket, const std::string& object);

  // Starts the staff notification for a post by `claims` on the notification
  // pool and returns at once; a full queue drops it with a "CAN NOT NOTIFY"
  // line.
  void Notify(std::shared_ptr<jwt::JwtAdapter> claims);

  // Waits, at most `limit`, until no notification is queued or running;
  // true when none is.
  bool DrainNotifications(std::chrono::milliseconds limit);

  // The stream jobs (lookups, first lists, replay pages) queued or running on
  // the work pool. A stream in its live phase, or one that waits for its
  // client, has none.
  std::size_t PendingStreamJobs() const;
  // The event streams whose records are alive (their queues and replay
  // state included).
  std::size_t OpenStreams() const;

  // Waits up to the options' grace period for queued notifications, then
  // ends the background work that is left and waits for it. Idempotent; the
  // destructor calls it.
  void Shutdown();

 private:
  WorkPool& work_;
  const ServiceOptions options_;
  LinePrinter print_line_;
  const Context lifetime_;  // background work that outlives requests ends with it
  const Admission admission_;
  Notifications notifications_;
  Uploads uploads_;
  TicketOps ops_;
  Streams streams_;

  std::mutex shutdown_mu_;
  bool shut_down_ = false;
};

}  // namespace tovane::service
