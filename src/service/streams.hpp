// The two event streams of the support service: the ticket feed (GetList,
// /support/subscribe) and the conversation of one ticket (Subscribe,
// /support/ticket). How they run is described in streams.cpp.
//
// The ticket store, `admission` and the work pool belong to the caller and
// must outlive this record; StopJobs and then WaitJobs must run before it
// goes away (the service's Shutdown does).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/event_queue.hpp"
#include "core/work_pool.hpp"
#include "dal/dal.hpp"
#include "jwt/jwt.hpp"
#include "service/admission.hpp"
#include "service/line_printer.hpp"

namespace tovane::service {

struct StreamOptions {
  std::size_t stream_queue = 256;                 // values an event stream may hold for a slow client
  std::size_t replay_backlog = 10'000;            // live changes a stream may hold back during its replay
  std::chrono::milliseconds stall_limit{30'000};  // a full stream whose client takes nothing this long is ended
  std::size_t max_streams_per_session = 16;       // open streams of one session token; the next is refused (429)
  std::size_t replay_page = 64;                   // messages a replay reads from the store at a time
  std::size_t replay_page_bytes = 512u << 10;     // ... and about this many bytes of JSON at most
  // Messages of a conversation's first page that the request's own thread
  // reads, with the lookups, when the store answers inline (0: the pool
  // reads every page).
  std::size_t inline_page = 16;
  const Clock* clock = &Clock::System();  // the stall limit's; must outlive the streams
};

class Streams {
 public:
  // `print` must be set.
  Streams(dal::DAL& tickets, const Admission& admission, WorkPool& work, StreamOptions options, LinePrinter print);
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // See Tovane::GetList and Tovane::Subscribe.
  EventQueuePtr GetList(const Context& ctx);
  EventQueuePtr Subscribe(const Context& ctx);

  // The stream jobs queued or running on the work pool.
  std::size_t PendingJobs() const;
  // The event streams whose records are alive.
  std::size_t Open() const;

  // From now on no stream job starts (a queue's callback included).
  void StopJobs();
  // Waits for the stream jobs that are queued or running.
  void WaitJobs();

 private:
  enum class Caller { kVisitor, kMember, kStaff };

  // Stream producers run as short jobs on the work pool: the lookups, then
  // one job per page of a replay, queued when the client has taken enough of
  // the previous one; no job ever waits for a client.
  struct Stream;
  struct StreamBook;
  struct Conversation;
  struct FeedStart;
  void conversationStep(const std::shared_ptr<Stream>& stream);
  void feedStep(const std::shared_ptr<Stream>& stream);
  void waitRoom(const std::shared_ptr<Stream>& stream, std::size_t values,
                std::function<void(const std::shared_ptr<Stream>&)> next);
  bool waitPublished(const std::shared_ptr<Stream>& stream, std::uint64_t mark,
                     std::function<void(const std::shared_ptr<Stream>&)> next);
  void sendLast(const std::shared_ptr<Stream>& stream, StreamValue value, std::function<void()> on_closed);
  // `here`: the job runs on the calling thread before this returns (its
  // later steps on the pool), else on the pool.
  EventQueuePtr startStream(const Context& ctx, std::function<void(const std::shared_ptr<Stream>&)> job,
                            bool here = false);
  void feedJob(const std::shared_ptr<Stream>& stream, const jwt::JwtAdapter& claims);
  void allTickets(const std::shared_ptr<Stream>& stream);
  void userTickets(const std::shared_ptr<Stream>& stream, const std::string& user);
  void unauthorizedTickets(const std::shared_ptr<Stream>& stream, const std::string& session);
  void hasNoRole(const std::shared_ptr<Stream>& stream);
  void conversationJob(const std::shared_ptr<Stream>& stream, const jwt::JwtAdapter& claims, const std::string& ticket,
                       bool here);
  void conversation(const std::shared_ptr<Stream>& stream, Caller caller, const jwt::JwtAdapter& claims,
                    const std::string& ticket, bool here);

  void print(const std::string& line) const;
  // Counts the jobs that refer to this record, so that WaitJobs can wait for
  // them. Returns false (and counts nothing) once StopJobs ran.
  bool enterTask();
  void leaveTask();
  // Ends a counted job when it goes out of scope.
  struct TaskLeave {
    Streams* self;
    ~TaskLeave() { self->leaveTask(); }
  };
  // Runs `job` as a counted job on the pool, or on the calling thread
  // (runHere); false, with nothing run, once StopJobs ran.
  bool post(std::function<void()> job);
  bool runHere(const std::function<void()>& job);

  dal::DAL& dal;  // NOLINT: the name the producers use
  const Admission& admission_;
  WorkPool& work_;
  const StreamOptions options_;
  const LinePrinter print_line_;
  // The same, shared by the streams' relays (one copy for all of them).
  const std::shared_ptr<const LinePrinter> shared_print_ = std::make_shared<const LinePrinter>(print_line_);

  static std::shared_ptr<StreamBook> makeStreamBook(const Clock& clock);
  void stopStreamJobs();                                                // no queue's callback starts a job afterwards
  std::shared_ptr<StreamBook> book_ = makeStreamBook(*options_.clock);  // per-session stream counts, stall limits

  mutable std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::size_t tasks_ = 0;
  bool shutting_down_ = false;
};

}  // namespace tovane::service
