#include "dal/sqlite/sqlite_dal.hpp"

#include "core/lines.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <variant>

#include "dal/sqlite/events.hpp"
#include "dal/sqlite/rows.hpp"
#include "dal/sqlite/text_search.hpp"
#include "embedded/schema.hpp"
#include "embedded/search_matches.hpp"
#include "eventlog/privacy.hpp"
#include "metrics/metrics.hpp"
#include "model/id.hpp"

namespace tovane::dal {

namespace {

using embedded::Connection;
using embedded::SearchRows;
using embedded::Statement;
using model::Time;
using sqlite_events::ErrorInsert;
using namespace sqlite_rows;

constexpr const char* kVisitorOrder = " ORDER BY state DESC, updated_at_ms ASC, id ASC";
constexpr const char* kStaffOrder = " ORDER BY state DESC, updated_at_ms DESC, id DESC";
constexpr const char* kMessageOrder = " ORDER BY created_at_ms ASC, id ASC";

// Messages a replay reads per lease of a reader connection.
constexpr std::int64_t kReplayBatch = 256;

// A ticket's messages after (created_at_ms, id) = (after_ms, after_id), in the
// store's order, at most `limit` of them: the statement of every replay page.
Result<embedded::Statement> MessagesAfter(embedded::Connection& c, const std::string& ticketID, std::int64_t after_ms,
                                          const std::string& after_id, std::int64_t limit) {
  auto q =
      c.Prepare(std::string("SELECT ") + kMessageColumns +
                " FROM messages WHERE ticket_id = ?1 AND (created_at_ms, id) > (?2, ?3)" + kMessageOrder + " LIMIT ?4");
  if (!q) return q.error();
  q->Bind(1, ticketID).Bind(2, after_ms).Bind(3, after_id).Bind(4, limit);
  return q;
}

Error Canceled() { return Error(ErrorKind::kCanceled, "context canceled"); }

Error SearchTooLong() { return Error(ErrorKind::kInvalidArgument, "sqlite: the search text is beyond its bounds"); }

// ---- paging --------------------------------------------------------------

struct Page {
  std::int64_t limit = -1;  // SQLite: negative means no limit
  std::int64_t offset = 0;
};

// The port's paging: limit 0 means no limit (and no skip); a negative limit
// returns at most |limit| records; the skip is limit × page, and a negative
// or overflowing skip is refused.
Result<Page> PageOf(std::int64_t limit, std::int64_t page) {
  if (limit == 0) return Page{};
  std::int64_t skip = 0;
  if (__builtin_mul_overflow(limit, page, &skip)) {
    return Error(ErrorKind::kInvalidArgument, "sqlite: the page's offset is out of range");
  }
  if (skip < 0) {
    return Error(ErrorKind::kInvalidArgument, "sqlite: negative page offset " + std::to_string(skip));
  }
  Page p;
  p.limit = limit == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                              : (limit < 0 ? -limit : limit);
  p.offset = skip;
  return p;
}

using Change = std::variant<Ticket, Message>;

void WriteDiagnostic(const std::string& line) { lines::Write(line); }

Message NewMessage(const std::string& text, const std::string& userID, const std::string& sessionID,
                   const std::string& ticketID, std::vector<std::string> files, std::string marker) {
  Message m;
  m.ID = model::NewID();
  m.CreatedAt = Time::Now();
  m.TicketID = ticketID;
  m.UserID = userID;
  m.SessionID = sessionID;
  m.Message = text;
  m.Files = std::move(files);
  m.RequestScreenshot = std::move(marker);
  return m;
}

Ticket NewTicket(const std::string& userID, const std::string& sessionID, const std::string& title,
                 const std::string& message) {
  Ticket t;
  t.ID = model::NewID();
  t.CreatedAt = Time::Now();
  t.UpdatedAt = Time::Now();
  t.UserID = userID;
  t.SessionID = sessionID;
  t.AnswererID = "";
  t.State = std::string(model::kStateOpen);
  t.Title = title;
  t.Rate = -1;
  Message& top = t.TopMessage;
  top.ID = model::NewID();
  top.CreatedAt = Time::Now();
  top.TicketID = t.ID;
  top.UserID = userID;
  top.SessionID = sessionID;
  top.Message = message;
  top.Files = std::vector<std::string>{};
  top.RequestScreenshot = "";
  return t;
}

// A ticket as the tickets table stores it, its top message's columns
// encoded by the caller.
struct StoredTicketRow {
  Ticket ticket;
  MessageRow top;

  explicit StoredTicketRow(const Ticket& t) : ticket(t), top(t.TopMessage) {
    ticket.CreatedAt = ticket.CreatedAt.TruncatedToMillis();
    ticket.UpdatedAt = ticket.UpdatedAt.TruncatedToMillis();
    ticket.TopMessage = top.message;
  }
};

// ---- write steps (on the writer thread, inside the batch's transaction) ----
// They bind what the caller encoded, nothing more.

Status InsertTicket(Connection& c, const StoredTicketRow& row, SearchRows& rows) {
  static const std::string sql =
      "INSERT INTO tickets(id, user_id, session_id, answerer_id, state, top_id, top_ticket_id, top_user_id, "
      "top_session_id, top_message, top_files, top_shown, top_request_screenshot, top_created_at_ms, title, "
      "created_at_ms, updated_at_ms, rate) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
      "?15, ?16, ?17, ?18)";
  auto q = c.Prepare(sql);
  if (!q) return q.error();
  const Ticket& t = row.ticket;
  const Message& top = t.TopMessage;
  q->BindStatic(1, t.ID).BindStatic(2, t.UserID).BindStatic(3, t.SessionID).BindStatic(4, t.AnswererID);
  q->BindStatic(5, t.State).BindStatic(6, top.ID).BindStatic(7, top.TicketID).BindStatic(8, top.UserID);
  q->BindStatic(9, top.SessionID).BindStatic(10, top.Message).BindStatic(11, row.top.files);
  q->BindStatic(12, row.top.shown).BindStatic(13, top.RequestScreenshot);
  q->Bind(14, top.CreatedAt.Millis()).BindStatic(15, t.Title).Bind(16, t.CreatedAt.Millis());
  q->Bind(17, t.UpdatedAt.Millis()).Bind(18, t.Rate);
  if (Status st = q->Run(); !st) return st;
  rows.Add(kTicketsSearch, c.LastInsertRowid(), t.TopMessage.Message.size() + t.Title.size());
  return Ok();
}

Status InsertMessage(Connection& c, const MessageRow& row, SearchRows& rows) {
  static const std::string sql =
      "INSERT INTO messages(id, ticket_id, user_id, session_id, message, files, shown, request_screenshot, "
      "created_at_ms, attachments) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
  auto q = c.Prepare(sql);
  if (!q) return q.error();
  const Message& m = row.message;
  q->BindStatic(1, m.ID).BindStatic(2, m.TicketID).BindStatic(3, m.UserID).BindStatic(4, m.SessionID);
  q->BindStatic(5, m.Message).BindStatic(6, row.files).BindStatic(7, row.shown);
  q->BindStatic(8, m.RequestScreenshot).Bind(9, m.CreatedAt.Millis()).BindStatic(10, row.attachments);
  if (Status st = q->Run(); !st) return st;
  rows.Add(kMessagesSearch, c.LastInsertRowid(), m.Message.size());
  return Ok();
}

// Runs an UPDATE ... RETURNING of the ticket's columns; queues its new search
// document and yields the ticket as it is after the update, or nothing when
// no ticket has that id.
Result<std::optional<Ticket>> UpdateTicket(Statement& q, SearchRows& rows) {
  auto step = q.Step();
  if (!step) return step.error();
  if (!*step) return std::optional<Ticket>();
  auto row = ReadTicket(q);
  if (!row) return row.error();
  if (Status st = q.Run(); !st) return st.error();
  rows.Replace(kTicketsSearch, row->seq, row->ticket.TopMessage.Message.size() + row->ticket.Title.size());
  return std::optional<Ticket>(std::move(row->ticket));
}

// Makes `top` the ticket's top message. The ticket is read back without its
// top message, which is `top` as stored: the writer neither copies the text
// twice nor decodes the JSON it has just bound. `just_added`: `top` is the
// message this write added, with which the search index finds the ticket;
// otherwise the ticket's document is queued.
Result<std::optional<Ticket>> SetTopMessage(Connection& c, const std::string& ticketID, const MessageRow& top,
                                            std::int64_t now_ms, SearchRows& rows, bool just_added) {
  static const std::string sql =
      std::string(
          "UPDATE tickets SET updated_at_ms = ?2, top_id = ?3, top_ticket_id = ?4, top_user_id = ?5, "
          "top_session_id = ?6, top_message = ?7, top_files = ?8, top_shown = ?9, top_request_screenshot = ?10, "
          "top_created_at_ms = ?11 WHERE id = ?1 RETURNING ") +
      kTicketOwnColumns;
  auto q = c.Prepare(sql);
  if (!q) return q.error();
  const Message& m = top.message;
  q->BindStatic(1, ticketID).Bind(2, now_ms).BindStatic(3, m.ID).BindStatic(4, m.TicketID).BindStatic(5, m.UserID);
  q->BindStatic(6, m.SessionID).BindStatic(7, m.Message).BindStatic(8, top.files).BindStatic(9, top.shown);
  q->BindStatic(10, m.RequestScreenshot).Bind(11, m.CreatedAt.Millis());
  auto step = q->Step();
  if (!step) return step.error();
  if (!*step) return std::optional<Ticket>();
  TicketRow row = ReadTicketWithTop(*q, m);
  if (Status st = q->Run(); !st) return st.error();
  if (just_added) {
    rows.Follow(m.Message.size() + row.ticket.Title.size());
  } else {
    rows.Replace(kTicketsSearch, row.seq, m.Message.size() + row.ticket.Title.size());
  }
  return std::optional<Ticket>(std::move(row.ticket));
}

// The session's first ticket in visitor order, as GetTickets4Sess lists them.
Result<std::optional<std::string>> FirstTicketOfSession(Connection& c, const std::string& sessionID) {
  auto q = c.Prepare(std::string("SELECT id FROM tickets WHERE session_id = ?1") + kVisitorOrder + " LIMIT 1");
  if (!q) return q.error();
  q->Bind(1, sessionID);
  auto step = q->Step();
  if (!step) return step.error();
  if (!*step) return std::optional<std::string>();
  return std::optional<std::string>(q->Text(0));
}

Result<std::optional<std::vector<Ticket>>> ReadTickets(Statement& q) {
  std::optional<std::vector<Ticket>> list;
  for (;;) {
    auto step = q.Step();
    if (!step) return step.error();
    if (!*step) break;
    auto row = ReadTicket(q);
    if (!row) return row.error();
    if (!list) list.emplace();
    list->push_back(std::move(row->ticket));
  }
  return list;
}

Result<std::int64_t> ReadCount(Statement& q) {
  auto step = q.Step();
  if (!step) return step.error();
  if (!*step) return std::int64_t{0};
  return q.Int(0);
}

// Read connections owned by the threads that make admission lookups, one per
// thread and store, opened on first use: a lookup on an I/O thread never
// waits for a lease. A connection is closed when its thread ends (pool
// threads come and go) or when the store closes, whichever comes first.
class ThreadConnections {
 public:
  ThreadConnections(std::string path, int cache_kib) : path_(std::move(path)), cache_kib_(cache_kib) {}
  ~ThreadConnections() {
    std::lock_guard lock(mu_);
    for (auto& weak : slots_) {
      if (auto slot = weak.lock()) {
        slot->open.store(false);
        slot->conn.reset();
      }
    }
  }
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;

  // The calling thread's connection; only this thread may use it.
  Result<Connection*> Mine() {
    thread_local std::vector<std::pair<std::uint64_t, std::shared_ptr<Slot>>> mine;
    for (auto& [id, slot] : mine) {
      if (id == id_) return slot->conn.get();
    }
    std::erase_if(mine, [](const auto& entry) { return !entry.second->open.load(); });  // of closed stores
    Connection::Options co;
    co.cache_kib = cache_kib_;
    co.query_only = true;
    auto opened = Connection::Open(path_, co);
    if (!opened) return opened.error();
    auto slot = std::make_shared<Slot>();
    slot->conn = std::move(*opened);
    {
      std::lock_guard lock(mu_);
      std::erase_if(slots_, [](const std::weak_ptr<Slot>& w) { return w.expired(); });  // of ended threads
      slots_.push_back(slot);
    }
    mine.emplace_back(id_, slot);
    return slot->conn.get();
  }

 private:
  struct Slot {
    std::atomic<bool> open{true};
    std::unique_ptr<Connection> conn;
  };
  static std::uint64_t NextId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
  }

  const std::uint64_t id_ = NextId();  // never reused, unlike an address
  const std::string path_;
  const int cache_kib_;
  std::mutex mu_;
  // The threads own their slots (thread_local); the store only reaches them.
  std::vector<std::weak_ptr<Slot>> slots_;  // guarded by mu_
};

// One creation of a ticket with its first message, as its write runs (maybe
// twice) and as it is answered.
struct Creation {
  Ticket ticket;
  StoredTicketRow stored;
  Message first;
  MessageRow first_row;  // `first` as stored; its ticket is set by the write
  std::int64_t now_ms = 0;
  bool reuse_session_ticket = false;
  // What it gives the full-text index: the ticket's document (title and top
  // message) and the message's, the message text counted once more for the
  // ticket it may be posted to instead.
  std::size_t text_bytes = 0;
  std::optional<std::string> existing;  // the session's ticket, when posted to it

  Creation(const std::string& userID, const std::string& sessionID, const std::string& title,
           const std::string& message, bool reuse)
      : ticket(NewTicket(userID, sessionID, title, message)),
        stored(ticket),
        first(NewMessage(message, userID, sessionID, ticket.ID, {}, "")),
        first_row(first),
        now_ms(Time::Now().Millis()),
        reuse_session_ticket(reuse),
        text_bytes(3 * message.size() + title.size()) {}

  Result<CreatedTicket> Answer(const Status& st) const {
    if (!st) return st.error();
    CreatedTicket out;
    out.ticketID = existing ? *existing : ticket.ID;
    out.existing = existing.has_value();
    out.message = first;
    return out;
  }
};

// One post of a message to its ticket.
struct Post {
  Message message;
  MessageRow stored;
  std::int64_t now_ms = 0;
  bool missing = false;  // the message was stored, no ticket has its identifier
  // What it gives the full-text index: the message's document and its
  // ticket's new top message.
  std::size_t text_bytes = 0;

  explicit Post(Message m)
      : message(std::move(m)), stored(message), now_ms(Time::Now().Millis()), text_bytes(2 * message.Message.size()) {}

  Result<Message> Answer(const Status& st) const {
    if (!st) return st.error();
    if (missing) return NotFoundError();
    return message;
  }
};

}  // namespace

// ---- the store ----------------------------------------------------------------

struct SqliteDAL::Impl {
  std::shared_ptr<embedded::EmbeddedDatabase> db;
  eventlog::Logger logger;
  ChangeFeed feed;
  std::unique_ptr<ThreadConnections> local;  // admission lookups

  // Asynchronous writes not answered yet: the store waits for them when it
  // closes, since their publication and answers use it.
  std::mutex pending_mu;
  std::condition_variable pending_cv;
  std::size_t pending = 0;  // guarded by pending_mu

  using Body = std::function<Status(Connection&, SearchRows&, std::vector<Change>&)>;

  // A write's changes and the publication mark it took before it could
  // commit.
  struct Pending {
    std::uint64_t mark = 0;
    std::vector<Change> changes;
  };

  // Runs `body` for a write (maybe again, when its batch rolls back), taking
  // the write's publication mark first.
  Status RunBody(const Body& body, Pending& write, Connection& c, SearchRows& rows) {
    if (write.mark == 0) write.mark = feed.Reserve();
    write.changes.clear();  // a write may run again when its batch rolls back
    return body(c, rows, write.changes);
  }

  // Hands a committed write's changes to the feed, which publishes them on
  // its own thread: the caller is answered without waiting for that.
  void HandToFeed(const std::shared_ptr<Pending>& write) {
    feed.PublishLater(write->mark, [feed = &feed, write] {
      for (const Change& c : write->changes) {
        if (const auto* t = std::get_if<Ticket>(&c))
          feed->PublishTicket(*t, write->mark);
        else
          feed->PublishMessage(std::get<Message>(c), write->mark);
      }
    });
  }

  // One write through the database's writer. Once it is committed its
  // changes are handed to the feed (HandToFeed). Each write takes a
  // publication mark before it can commit, so a reader can tell which
  // published changes it may already have read. `text_bytes`: the size of
  // the texts it gives the full-text index, which may have to catch up first.
  Status Write(const Context& ctx, const Body& body, std::size_t text_bytes = 0) {
    auto room = db->Search().AwaitRoom(ctx, static_cast<std::int64_t>(text_bytes));
    if (!room) return room.error();
    auto written = std::make_shared<Pending>();
    Status st = db->Writer().Submit(
        ctx, [this, &body, written](Connection& c, SearchRows& rows) { return RunBody(body, *written, c, rows); },
        [this, written] { HandToFeed(written); });
    if (!st && written->mark != 0) feed.Drop(written->mark);
    return st;
  }

  // The same without waiting: `done` gets the write's result on the
  // writer's answer thread (or at once when the writer refuses it). False,
  // with nothing done, when the full-text index has no room for `text_bytes`
  // now: the caller then takes the waiting path.
  bool WriteAsync(const Context& ctx, Body body, std::size_t text_bytes, std::function<void(Status)> done) {
    auto room = db->Search().TryRoom(static_cast<std::int64_t>(text_bytes));
    if (!room) return false;
    struct State {
      Body body;
      std::shared_ptr<Pending> pending;
      embedded::SearchIndex::Room room;  // held until the write is answered
    };
    auto state = std::make_shared<State>(State{std::move(body), std::make_shared<Pending>(), std::move(*room)});
    {
      std::lock_guard lock(pending_mu);
      ++pending;
    }
    db->Writer().SubmitAsync(
        ctx, [this, state](Connection& c, SearchRows& rows) { return RunBody(state->body, *state->pending, c, rows); },
        [this, state] { HandToFeed(state->pending); },
        [this, state, done = std::move(done)](Status st) {
          if (!st && state->pending->mark != 0) feed.Drop(state->pending->mark);
          done(std::move(st));
          { auto released = std::move(state->room); }
          std::lock_guard lock(pending_mu);
          if (--pending == 0) pending_cv.notify_all();
        });
    return true;
  }

  void WaitPending() {
    std::unique_lock lock(pending_mu);
    pending_cv.wait(lock, [&] { return pending == 0; });
  }

  // One field and UpdatedAt of a ticket; an unknown ticket is no error.
  template <class Value>
  Status SetField(const Context& ctx, const std::string& ticket, const char* column, Value value) {
    std::string sql = std::string("UPDATE tickets SET ") + column +
                      " = ?2, updated_at_ms = ?3 WHERE id = ?1 RETURNING " + kTicketColumns;
    std::int64_t now = Time::Now().Millis();
    return Write(ctx, [&](Connection& c, SearchRows& rows, std::vector<Change>& out) -> Status {
      auto q = c.Prepare(sql);
      if (!q) return q.error();
      q->Bind(1, ticket).Bind(2, value).Bind(3, now);
      auto updated = UpdateTicket(*q, rows);
      if (!updated) return updated.error();
      if (*updated) out.emplace_back(std::move(**updated));
      return Ok();
    });
  }

  // Stores one message, nothing else.
  static Status InsertSteps(Connection& c, const MessageRow& stored, SearchRows& rows, std::vector<Change>& out) {
    if (Status ins = InsertMessage(c, stored, rows); !ins) return ins;
    out.emplace_back(stored.message);
    return Ok();
  }

  Result<Message> PutMessageRecord(const Context& ctx, Message m) {
    const MessageRow stored(m);
    Status st = Write(
        ctx,
        [&](Connection& c, SearchRows& rows, std::vector<Change>& out) { return InsertSteps(c, stored, rows, out); },
        stored.message.Message.size());
    if (!st) {
      logger.Emit(ErrorInsert{st.error(), m.UserID, eventlog::Private(m.SessionID)});
      return st.error();
    }
    return m;
  }

  // The same through WriteAsync (false: no room in the index now).
  bool PutMessageRecordAsync(const Context& ctx, Message m, Completion<Message> done) {
    auto stored = std::make_shared<const MessageRow>(m);
    const std::size_t text_bytes = stored->message.Message.size();
    return WriteAsync(
        ctx,
        [stored](Connection& c, SearchRows& rows, std::vector<Change>& out) {
          return InsertSteps(c, *stored, rows, out);
        },
        text_bytes,
        [this, m = std::move(m), done = std::move(done)](Status st) {
          if (!st) {
            logger.Emit(ErrorInsert{st.error(), m.UserID, eventlog::Private(m.SessionID)});
            return done(st.error());
          }
          done(m);
        });
  }

  // Stores `m` and makes it its ticket's top message; `ticket_missing` tells
  // that the message was stored but no ticket has its identifier.
  static Status PostSteps(Connection& c, const MessageRow& stored, std::int64_t now_ms, SearchRows& rows,
                          std::vector<Change>& out, bool& ticket_missing) {
    ticket_missing = false;
    if (Status ins = InsertMessage(c, stored, rows); !ins) return ins;
    out.emplace_back(stored.message);
    auto updated = SetTopMessage(c, stored.message.TicketID, stored, now_ms, rows, true);
    if (!updated) return updated.error();
    if (!*updated) {
      ticket_missing = true;
      return Ok();
    }
    out.emplace_back(std::move(**updated));
    return Ok();
  }

  static Status CreateSteps(Creation& k, Connection& c, SearchRows& rows, std::vector<Change>& out);

  Result<embedded::ReaderPool::Lease> Reader(const Context& ctx) { return db->Readers().Acquire(ctx); }
  Result<embedded::ReaderPool::Lease> Lookup(const Context& ctx) { return db->Lookups().Acquire(ctx); }

  // A ticket list and the count of the same filter, in one read transaction.
  // `where` is fixed SQL with ?1.. for `args`; limit and offset follow them.
  // `source` is the table (with an index hint) the filter and the order are
  // evaluated on; the page's full rows are read afterwards by seq, so a
  // search sorts and counts its matches on a small covering index and reads
  // only the rows it returns.
  // `count` given: the filter's count, already known.
  Result<TicketList> ListTickets(embedded::ReaderPool::Lease& conn, const std::string& source, const std::string& where,
                                 const std::vector<std::string>& args, const char* order, const Page& page,
                                 std::optional<std::int64_t> count = std::nullopt) {
    std::optional<embedded::ReadTransaction> txn;
    if (!count) {
      txn.emplace(*conn);
      if (!txn->status()) return txn->status().error();
    }
    const int n = static_cast<int>(args.size());
    std::string list_sql = std::string("SELECT ") + kTicketColumns + " FROM tickets WHERE seq IN (SELECT seq FROM " +
                           source + where + order + " LIMIT ?" + std::to_string(n + 1) + " OFFSET ?" +
                           std::to_string(n + 2) + ")" + order;
    TicketList result;
    {
      auto q = conn->Prepare(list_sql);
      if (!q) return q.error();
      for (int i = 0; i < n; ++i) q->Bind(i + 1, args[static_cast<std::size_t>(i)]);
      q->Bind(n + 1, page.limit).Bind(n + 2, page.offset);
      auto list = ReadTickets(*q);
      if (!list) return list.error();
      result.Data = std::move(*list);
    }
    if (count) {
      result.Count = *count;
      return result;
    }
    auto q = conn->Prepare("SELECT count(*) FROM " + source + where);
    if (!q) return q.error();
    for (int i = 0; i < n; ++i) q->Bind(i + 1, args[static_cast<std::size_t>(i)]);
    auto counted = ReadCount(*q);
    if (!counted) return counted.error();
    result.Count = *counted;
    return result;
  }

  // The seqs of the tickets that `plan` matches, ascending. The index's row
  // numbers are read by token from its pages (ReadPhraseMatches; a phrase
  // of several words from the pairs and triples of adjacent words, once
  // they hold every indexed ticket) or else by phrase inside the index (tovane_matches),
  // with no statement step per match; an expression of another shape is
  // read as one row of all its numbers.
  Result<std::vector<std::int64_t>> TicketMatches(embedded::ReaderPool::Lease& conn, const sqlite::MatchPlan& plan) {
    {
      auto q = conn->Prepare("SELECT pairs_upto >= tickets_upto FROM search.index_state");
      if (!q) return q.error();
      auto step = q->Step();
      if (!step) return step.error();
      const bool pairs = *step && q->Int(0) != 0;
      auto read = embedded::ReadPhraseMatches(*conn, "search", "tickets_search", plan.texts, plan.all,
                                              static_cast<std::size_t>(plan.positives), pairs ? "tickets_pairs" : "");
      if (!read) return read.error();
      if (*read) return std::move(**read);
    }
    std::vector<std::int64_t> matched;
    {
      auto q = conn->Prepare(std::string("SELECT ") + embedded::kSearchMatchesFunction +
                             "(tickets_search, ?2, ?3, ?4) FROM search.tickets_search WHERE tickets_search MATCH ?1 "
                             "LIMIT 1");
      if (!q) return q.error();
      q->Bind(1, plan.expression)
          .Bind(2, std::int64_t{plan.all ? 1 : 0})
          .Bind(3, std::int64_t{plan.positives})
          .Bind(4, std::int64_t{plan.phrases});
      auto step = q->Step();
      if (!step) return step.error();
      if (!*step) return matched;
      if (!q->IsNull(0)) return q->Int64s(0);
    }
    auto q = conn->Prepare("SELECT tovane_rowids(rowid) FROM search.tickets_search WHERE tickets_search MATCH ?1");
    if (!q) return q.error();
    q->Bind(1, plan.expression);
    auto step = q->Step();
    if (!step) return step.error();
    if (*step) matched = q->Int64s(0);
    if (!std::is_sorted(matched.begin(), matched.end())) std::sort(matched.begin(), matched.end());
    return matched;
  }

  // Seqs as a JSON array, for `seq IN (SELECT value FROM json_each(?))`.
  static std::string SeqList(const std::vector<std::int64_t>& seqs) {
    std::string out = "[";
    for (std::int64_t seq : seqs) {
      if (out.size() > 1) out += ',';
      out += std::to_string(seq);
    }
    out += ']';
    return out;
  }

  // A state as the packed states (ticket_states, schema step 9) know it:
  // its character there (0: none of its own, '~' stands for several
  // states) and how many tickets are in it. No row: no ticket was ever in it.
  struct StateSide {
    char character = 0;
    std::int64_t tickets = 0;
  };
  static constexpr std::int64_t kStatesPerRow = 1024;
  // The packed row of a ticket (seqs are positive).
  static std::int64_t RowOf(std::int64_t seq) { return seq >> 10; }
  static constexpr std::int64_t kLastOwnCode = 93;  // char(32 + code) up to '}'

  Result<std::optional<StateSide>> StateOf(embedded::ReaderPool::Lease& conn, const std::string& state) {
    auto q = conn->Prepare("SELECT code, tickets FROM ticket_state_codes WHERE state = ?1");
    if (!q) return q.error();
    q->Bind(1, state);
    auto step = q->Step();
    if (!step) return step.error();
    if (!*step) return std::optional<StateSide>();
    const std::int64_t code = q->Int(0);
    StateSide side;
    if (code >= 1 && code <= kLastOwnCode) side.character = static_cast<char>(32 + code);
    side.tickets = q->Int(1);
    return std::optional<StateSide>(side);
  }

  // How many of `matched` (ascending seqs) have the state whose character
  // is `character`, read from the packed states: the rows that hold the
  // matches are read as one range when the matches fill most of it, one by
  // one when they are spread thin.
  Result<std::int64_t> CountPacked(embedded::ReaderPool::Lease& conn, const std::vector<std::int64_t>& matched,
                                   char character, std::int64_t rows) {
    std::int64_t count = 0;
    auto it = matched.begin();
    // Counts the matches of row `chunk` (its characters `codes`) and moves
    // past them.
    auto take = [&](std::int64_t chunk, std::string_view codes) {
      while (it != matched.end() && RowOf(*it) < chunk) ++it;
      for (; it != matched.end() && RowOf(*it) == chunk; ++it) {
        const auto at = static_cast<std::size_t>(*it & (kStatesPerRow - 1));
        if (at < codes.size() && codes[at] == character) ++count;
      }
    };
    const std::int64_t first = RowOf(matched.front()), last = RowOf(matched.back());
    if (rows * 4 >= last - first + 1) {
      auto q = conn->Prepare("SELECT chunk, codes FROM ticket_states WHERE chunk >= ?1 AND chunk <= ?2");
      if (!q) return q.error();
      q->Bind(1, first).Bind(2, last);
      for (;;) {
        auto step = q->Step();
        if (!step) return step.error();
        if (!*step) break;
        take(q->Int(0), q->Blob(1));
      }
      return count;
    }
    auto q = conn->Prepare("SELECT codes FROM ticket_states WHERE chunk = ?1");
    if (!q) return q.error();
    while (it != matched.end()) {
      const std::int64_t chunk = RowOf(*it);
      q->Reset().Bind(1, chunk);
      auto step = q->Step();
      if (!step) return step.error();
      if (*step) {
        take(chunk, q->Blob(0));
      } else {
        while (it != matched.end() && RowOf(*it) == chunk) ++it;
      }
    }
    return count;
  }

  // The tickets of `state` among `matched` (the ascending seqs of a
  // search's matches), walking the smaller side: the state's tickets along its
  // stretch of the staff order, each tested against the matches, or the
  // matches, each tested in the packed states (a row read costs about as
  // much as 16 tickets of the stretch, a match about a 16th of one). A
  // state without a character of its own looks its matches up one by one
  // in the tickets when they are fewer.
  Result<std::int64_t> CountInState(embedded::ReaderPool::Lease& conn, const std::vector<std::int64_t>& matched,
                                    const std::string& state, const StateSide& side) {
    const auto matches = static_cast<std::int64_t>(matched.size());
    // The packed rows that hold a match: at most one a match, and no more
    // than the rows from the first match to the last.
    const std::int64_t rows = std::min(matches, RowOf(matched.back()) - RowOf(matched.front()) + 1);
    if (side.character != 0 && matches / 16 + rows * 16 < side.tickets) {
      return CountPacked(conn, matched, side.character, rows);
    }
    if (side.character == 0 && matches * 8 < side.tickets) {
      auto q = conn->Prepare(
          "SELECT count(*) FROM tickets INDEXED BY tickets_search_keys WHERE state = ?1 AND seq IN (SELECT value FROM "
          "json_each(?2))");
      if (!q) return q.error();
      q->Bind(1, state).Bind(2, SeqList(matched));
      return ReadCount(*q);
    }
    auto q = conn->Prepare(
        "SELECT count(*) FROM tickets INDEXED BY tickets_staff_order WHERE state = ?1 AND tovane_among(seq, ?2)");
    if (!q) return q.error();
    q->Bind(1, state).BindInt64sStatic(2, matched);
    return ReadCount(*q);
  }

  // The page of `page` among the tickets of `state` (any when empty) whose
  // seq is in `matched` (ascending), in staff order: the staff order's index is walked until
  // the page is full, then the page's rows are read.
  Result<TicketList> WalkStaffOrder(embedded::ReaderPool::Lease& conn, const std::vector<std::int64_t>& matched,
                                    const std::string& state, const Page& page, std::int64_t count) {
    boost::json::array seqs;
    {
      auto q = conn->Prepare(std::string("SELECT seq FROM tickets INDEXED BY tickets_staff_order") +
                             (state.empty() ? "" : " WHERE state = ?1") + kStaffOrder);
      if (!q) return q.error();
      if (!state.empty()) q->Bind(1, state);
      std::int64_t skipped = 0;
      while (static_cast<std::int64_t>(seqs.size()) < page.limit) {
        auto step = q->Step();
        if (!step) return step.error();
        if (!*step) break;
        const std::int64_t seq = q->Int(0);
        if (!std::binary_search(matched.begin(), matched.end(), seq)) continue;
        if (skipped < page.offset) {
          ++skipped;
          continue;
        }
        seqs.push_back(seq);
      }
    }
    TicketList result;
    result.Count = count;
    if (seqs.empty()) return result;
    auto q = conn->Prepare(std::string("SELECT ") + kTicketColumns +
                           " FROM tickets WHERE seq IN (SELECT value FROM json_each(?1))" + kStaffOrder);
    if (!q) return q.error();
    q->Bind(1, boost::json::serialize(seqs));
    auto list = ReadTickets(*q);
    if (!list) return list.error();
    result.Data = std::move(*list);
    return result;
  }

  Result<Ticket> OneTicket(const char* owner_column, const std::string& ticketID, const std::string& owner) {
    auto conn = local->Mine();
    if (!conn) return conn.error();
    auto q = (*conn)->Prepare(std::string("SELECT ") + kTicketColumns + " FROM tickets WHERE id = ?1 AND " +
                              owner_column + " = ?2");
    if (!q) return q.error();
    q->Bind(1, ticketID).Bind(2, owner);
    auto step = q->Step();
    if (!step) return step.error();
    if (!*step) return NotFoundError();
    auto row = ReadTicket(*q);
    if (!row) return row.error();
    return std::move(row->ticket);
  }
};

// ---- SqliteDAL ------------------------------------------------------------------

SqliteDAL::SqliteDAL(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteDAL::~SqliteDAL() { impl_->WaitPending(); }

int SqliteDAL::SchemaVersion() { return embedded::LatestSchemaVersion(); }

Result<std::unique_ptr<SqliteDAL>> SqliteDAL::Open(const SqliteOptions& options, eventlog::Logger log) {
  embedded::DatabaseOptions o;
  o.path = options.path;
  o.durable = options.durable;
  o.readers = static_cast<std::size_t>(std::max(1, options.readers));
  o.max_batch = options.max_batch;
  auto db = embedded::EmbeddedDatabase::Open(o);
  if (!db) return db.error();
  return On(std::move(*db), std::move(log));
}

std::unique_ptr<SqliteDAL> SqliteDAL::On(std::shared_ptr<embedded::EmbeddedDatabase> db, eventlog::Logger log) {
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(db);
  impl->logger = log.Module("DAL");
  impl->local = std::make_unique<ThreadConnections>(impl->db->Options().path, impl->db->Options().lookup_cache_kib);
  return std::unique_ptr<SqliteDAL>(new SqliteDAL(std::move(impl)));
}

ChangeFeed& SqliteDAL::Feed() { return impl_->feed; }

embedded::BatchStats SqliteDAL::WriteBatches() const { return impl_->db->Writer().Stats(); }

Result<std::string> SqliteDAL::CreateTicket(const Context& ctx, const std::string& userID, const std::string& sessionID,
                                            const std::string& title, const std::string& message) {
  const Ticket t = NewTicket(userID, sessionID, title, message);
  const StoredTicketRow stored(t);
  Status st = impl_->Write(
      ctx,
      [&](Connection& c, SearchRows& rows, std::vector<Change>& out) -> Status {
        if (Status ins = InsertTicket(c, stored, rows); !ins) return ins;
        out.emplace_back(stored.ticket);
        return Ok();
      },
      message.size() + title.size());
  if (!st) {
    impl_->logger.Emit(ErrorInsert{st.error(), userID, eventlog::Private(sessionID)});
    return st.error();
  }
  return t.ID;
}

Status SqliteDAL::Impl::CreateSteps(Creation& k, Connection& c, SearchRows& rows, std::vector<Change>& out) {
  k.existing.reset();
  k.first.TicketID = k.first_row.message.TicketID = k.ticket.ID;
  // The lookup and the insert share the writer's transaction: concurrent
  // creates of one session find the ticket the first of them made.
  if (k.reuse_session_ticket) {
    auto found = FirstTicketOfSession(c, k.first.SessionID);
    if (!found) return found.error();
    k.existing = std::move(*found);
  }
  if (k.existing) {
    k.first.TicketID = k.first_row.message.TicketID = *k.existing;
    bool missing = false;
    return PostSteps(c, k.first_row, k.now_ms, rows, out, missing);
  }
  if (Status ins = InsertTicket(c, k.stored, rows); !ins) return ins;
  out.emplace_back(k.stored.ticket);
  if (Status ins = InsertMessage(c, k.first_row, rows); !ins) return ins;
  out.emplace_back(k.first_row.message);
  return Ok();
}

Result<CreatedTicket> SqliteDAL::CreateTicketWithMessage(const Context& ctx, const std::string& userID,
                                                         const std::string& sessionID, const std::string& title,
                                                         const std::string& message, bool reuseSessionTicket) {
  Creation k(userID, sessionID, title, message, reuseSessionTicket);
  Status st = impl_->Write(
      ctx,
      [&](Connection& c, SearchRows& rows, std::vector<Change>& out) { return Impl::CreateSteps(k, c, rows, out); },
      k.text_bytes);
  if (!st) impl_->logger.Emit(ErrorInsert{st.error(), userID, eventlog::Private(sessionID)});
  return k.Answer(st);
}

void SqliteDAL::CreateTicketWithMessageAsync(const Context& ctx, std::string userID, std::string sessionID,
                                             std::string title, std::string message, bool reuseSessionTicket,
                                             Completion<CreatedTicket> done) {
  auto k = std::make_shared<Creation>(userID, sessionID, title, message, reuseSessionTicket);
  Impl* impl = impl_.get();
  auto call = [impl, k, done](Status st) {
    if (!st) impl->logger.Emit(ErrorInsert{st.error(), k->first.UserID, eventlog::Private(k->first.SessionID)});
    done(k->Answer(st));
  };
  bool taken = impl->WriteAsync(
      ctx,
      [k](Connection& c, SearchRows& rows, std::vector<Change>& out) { return Impl::CreateSteps(*k, c, rows, out); },
      k->text_bytes, std::move(call));
  // The search index is behind: the write waits for room off this thread.
  if (!taken)
    DAL::CreateTicketWithMessageAsync(ctx, std::move(userID), std::move(sessionID), std::move(title),
                                      std::move(message), reuseSessionTicket, std::move(done));
}

Result<Message> SqliteDAL::PutMessage(const Context& ctx, const std::string& message, const std::string& userID,
                                      const std::string& sessionID, const std::string& ticketID,
                                      const std::vector<std::string>& files) {
  return impl_->PutMessageRecord(ctx, NewMessage(message, userID, sessionID, ticketID, files, ""));
}

Result<Message> SqliteDAL::PostMessage(const Context& ctx, const std::string& message, const std::string& userID,
                                       const std::string& sessionID, const std::string& ticketID,
                                       const std::vector<std::string>& files) {
  Post p(NewMessage(message, userID, sessionID, ticketID, files, ""));
  Status st = impl_->Write(
      ctx,
      [&](Connection& c, SearchRows& rows, std::vector<Change>& out) {
        return Impl::PostSteps(c, p.stored, p.now_ms, rows, out, p.missing);
      },
      p.text_bytes);
  if (!st) impl_->logger.Emit(ErrorInsert{st.error(), userID, eventlog::Private(sessionID)});
  return p.Answer(st);
}

void SqliteDAL::PostMessageAsync(const Context& ctx, std::string message, std::string userID, std::string sessionID,
                                 std::string ticketID, Completion<Message> done) {
  auto p = std::make_shared<Post>(NewMessage(message, userID, sessionID, ticketID, {}, ""));
  Impl* impl = impl_.get();
  auto call = [impl, p, done](Status st) {
    if (!st) impl->logger.Emit(ErrorInsert{st.error(), p->message.UserID, eventlog::Private(p->message.SessionID)});
    done(p->Answer(st));
  };
  bool taken = impl->WriteAsync(
      ctx,
      [p](Connection& c, SearchRows& rows, std::vector<Change>& out) {
        return Impl::PostSteps(c, p->stored, p->now_ms, rows, out, p->missing);
      },
      p->text_bytes, std::move(call));
  // The search index is behind: the write waits for room off this thread.
  if (!taken)
    DAL::PostMessageAsync(ctx, std::move(message), std::move(userID), std::move(sessionID), std::move(ticketID),
                          std::move(done));
}

Result<Message> SqliteDAL::PutSCResponse(const Context& ctx, const std::string& message, const std::string& userID,
                                         const std::string& sessionID, const std::string& ticketID,
                                         const std::vector<std::string>& files) {
  return impl_->PutMessageRecord(ctx, NewMessage(message, userID, sessionID, ticketID, files, "response"));
}

Result<Message> SqliteDAL::PutUpload(const Context& ctx, const std::string& message, const std::string& userID,
                                     const std::string& sessionID, const std::string& ticketID,
                                     const std::vector<model::Attachment>& attachments, bool screenshot) {
  std::vector<std::string> objects;
  for (const auto& a : attachments) objects.push_back(a.Object);
  Message m = NewMessage(message, userID, sessionID, ticketID, std::move(objects), screenshot ? "response" : "");
  m.Attachments = attachments;
  return impl_->PutMessageRecord(ctx, std::move(m));
}

Result<Message> SqliteDAL::PutSCRequest(const Context& ctx, const std::string& userID, const std::string& sessionID,
                                        const std::string& ticketID) {
  return impl_->PutMessageRecord(ctx, NewMessage("", userID, sessionID, ticketID, {}, "acquisition"));
}

void SqliteDAL::PutSCRequestAsync(const Context& ctx, std::string userID, std::string sessionID, std::string ticketID,
                                  Completion<Message> done) {
  bool taken = impl_->PutMessageRecordAsync(ctx, NewMessage("", userID, sessionID, ticketID, {}, "acquisition"), done);
  // The search index is far behind: the write waits for room off this thread.
  if (!taken)
    DAL::PutSCRequestAsync(ctx, std::move(userID), std::move(sessionID), std::move(ticketID), std::move(done));
}

Status SqliteDAL::UpdateTopMessage(const Context& ctx, const std::string& ticketID, const Message& msg) {
  const MessageRow top(msg);
  const std::int64_t now = Time::Now().Millis();
  return impl_->Write(
      ctx,
      [&](Connection& c, SearchRows& rows, std::vector<Change>& out) -> Status {
        auto updated = SetTopMessage(c, ticketID, top, now, rows, false);
        if (!updated) return updated.error();
        if (!*updated) return NotFoundError();
        out.emplace_back(std::move(**updated));
        return Ok();
      },
      top.message.Message.size());
}

Status SqliteDAL::SetTicketStatus(const Context& ctx, const std::string& ticket, const std::string& status) {
  return impl_->SetField(ctx, ticket, "state", std::string_view(status));
}

Status SqliteDAL::SetRate(const Context& ctx, const std::string& ticket, std::int64_t rate) {
  return impl_->SetField(ctx, ticket, "rate", rate);
}

Status SqliteDAL::SetAnswerer(const Context& ctx, const std::string& ticket, const std::string& answerer) {
  return impl_->SetField(ctx, ticket, "answerer_id", std::string_view(answerer));
}

Result<TicketList> SqliteDAL::GetTickets4Sess(const Context& ctx, const std::string& sessID) {
  auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "session_tickets"}});
  if (ctx.Done()) return Canceled();
  auto conn = impl_->Lookup(ctx);
  if (!conn) return conn.error();
  return impl_->ListTickets(*conn, "tickets", " WHERE session_id = ?1", {sessID}, kVisitorOrder, Page{});
}

Result<Ticket> SqliteDAL::GetTicket4Sess(const Context& ctx, const std::string& ticketID, const std::string& sessID) {
  auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "get_ticket"}});
  if (ctx.Done()) return Canceled();
  return impl_->OneTicket("session_id", ticketID, sessID);
}

Result<Ticket> SqliteDAL::GetTicket4User(const Context& ctx, const std::string& ticketID, const std::string& userID) {
  auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "get_ticket"}});
  if (ctx.Done()) return Canceled();
  return impl_->OneTicket("user_id", ticketID, userID);
}

Result<TicketList> SqliteDAL::YieldUserTickets(const Context& ctx, const std::string& userID, std::int64_t limit) {
  if (ctx.Done()) return Canceled();
  auto page = PageOf(limit, 0);
  if (!page) return page.error();
  auto conn = impl_->Reader(ctx);
  if (!conn) return conn.error();
  return impl_->ListTickets(*conn, "tickets", " WHERE user_id = ?1", {userID}, kVisitorOrder, *page);
}

Status SqliteDAL::YieldMessages(const Context& ctx, const std::string& ticketID, const MessageCallback& yield) {
  auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "yield_messages"}});
  // Read in batches and hand them over with no connection leased, so a
  // callback that blocks holds back its own replay and nothing else.
  std::int64_t after_ms = std::numeric_limits<std::int64_t>::min();
  std::string after_id;
  for (;;) {
    if (ctx.Done()) return Ok();
    std::vector<Message> batch;
    {
      auto conn = impl_->Reader(ctx);
      if (!conn) {
        if (ctx.Done()) return Ok();
        return conn.error();
      }
      auto q = MessagesAfter(**conn, ticketID, after_ms, after_id, kReplayBatch);
      if (!q) return q.error();
      for (;;) {
        auto step = q->Step();
        if (!step) {
          // A read failing midway ends the replay quietly; one that fails
          // before anything was handed over is the caller's error.
          if (after_id.empty() && batch.empty()) return step.error();
          return Ok();
        }
        if (!*step) break;
        auto m = ReadMessage(*q);
        if (!m) return m.error();
        batch.push_back(std::move(*m));
      }
    }
    for (const Message& m : batch) {
      if (ctx.Done()) return Ok();
      if (Status st = yield(m); !st) return st;
    }
    if (static_cast<std::int64_t>(batch.size()) < kReplayBatch) return Ok();
    after_ms = batch.back().CreatedAt.Millis();
    after_id = batch.back().ID;
  }
}

namespace {

// One page of a ticket's messages from `after` on, read whole on `conn`.
Status ReadMessagePage(embedded::Connection& conn, const std::string& ticketID, const MessageCursor& after,
                       std::size_t limit, std::vector<Message>& page) {
  auto q = MessagesAfter(conn, ticketID, after.started ? after.created_ms : std::numeric_limits<std::int64_t>::min(),
                         after.started ? after.id : std::string(),
                         static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  if (!q) return q.error();
  for (;;) {
    auto step = q->Step();
    if (!step) return step.error();
    if (!*step) return Ok();
    auto m = ReadMessage(*q);
    if (!m) return m.error();
    page.push_back(std::move(*m));
  }
}

Status YieldPage(const Context& ctx, const std::vector<Message>& page, const MessageCallback& yield) {
  for (const Message& m : page) {
    if (ctx.Done()) return Ok();
    if (Status st = yield(m); !st) return st;
  }
  return Ok();
}

}  // namespace

Status SqliteDAL::YieldMessagesAfter(const Context& ctx, const std::string& ticketID, const MessageCursor& after,
                                     std::size_t limit, const MessageCallback& yield) {
  // One page read from the cursor on, handed over with no connection leased.
  auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "yield_messages"}});
  if (limit == 0 || ctx.Done()) return Ok();
  std::vector<Message> page;
  {
    auto conn = impl_->Reader(ctx);
    if (!conn) {
      if (ctx.Done()) return Ok();
      return conn.error();
    }
    if (Status st = ReadMessagePage(**conn, ticketID, after, limit, page); !st) return st;
  }
  return YieldPage(ctx, page, yield);
}

Status SqliteDAL::YieldMessagesAfterInline(const Context& ctx, const std::string& ticketID, const MessageCursor& after,
                                           std::size_t limit, const MessageCallback& yield) {
  // The calling thread's own connection, as the admission lookups use: no
  // lease to wait for. The page is read whole before the callback runs, so
  // the callback may read the store again.
  auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "yield_messages"}});
  if (limit == 0 || ctx.Done()) return Ok();
  auto conn = impl_->local->Mine();
  if (!conn) return conn.error();
  std::vector<Message> page;
  if (Status st = ReadMessagePage(**conn, ticketID, after, limit, page); !st) return st;
  return YieldPage(ctx, page, yield);
}

Result<TicketList> SqliteDAL::GetTicketPage(const Context& ctx, const std::string& state, const std::string& srch,
                                            std::int64_t limit, std::int64_t skip) {
  auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "ticket_page"}});
  if (ctx.Done()) return Canceled();
  if (!SearchWithinBounds(srch)) return SearchTooLong();
  auto page = PageOf(limit, skip);
  if (!page) return page.error();
  std::string where;
  std::vector<std::string> args;
  auto add = [&](const std::string& condition, std::string arg) {
    args.push_back(std::move(arg));
    where += (where.empty() ? " WHERE " : " AND ") + condition + std::to_string(args.size());
  };
  if (!state.empty()) add("state = ?", state);
  if (srch.empty()) {
    auto conn = impl_->Reader(ctx);
    if (!conn) return conn.error();
    return impl_->ListTickets(*conn, "tickets", where, args, kStaffOrder, *page);
  }

  std::optional<sqlite::MatchPlan> plan = sqlite::PlanMatch(srch);
  if (!plan) return TicketList{};
  // Read-your-writes: what was acknowledged before this search is indexed
  // (the index takes a bounded backlog at a time, see AwaitRoom).
  if (Status indexed = impl_->db->Search().WaitIndexed(ctx); !indexed) return indexed.error();
  auto conn = impl_->Reader(ctx);
  if (!conn) return conn.error();
  embedded::ReadTransaction txn(**conn);
  if (!txn.status()) return txn.status().error();
  // The matches are read once, as the index's row numbers only (no document
  // is read). Their number is the count, or with a status the count of
  // those in it. A page of many matches is then read by walking the staff
  // order and keeping the matching tickets, which stops after the page
  // (about (offset + limit) × tickets / matches rows); a page of few matches
  // sorts the matches instead.
  auto read = impl_->TicketMatches(*conn, *plan);
  if (!read) return read.error();
  const std::vector<std::int64_t> matched = std::move(*read);
  if (matched.empty()) return TicketList{std::nullopt, 0};
  // The tickets the page is walked among: all of them, or those of the
  // state.
  std::int64_t tickets = 0;
  std::int64_t matches = static_cast<std::int64_t>(matched.size());
  if (state.empty()) {
    auto q = (*conn)->Prepare("SELECT coalesce(max(seq), 0) FROM tickets");
    if (!q) return q.error();
    auto counted = ReadCount(*q);
    if (!counted) return counted.error();
    tickets = *counted;
  } else {
    auto side = impl_->StateOf(*conn, state);
    if (!side) return side.error();
    if (!*side || (*side)->tickets == 0) return TicketList{std::nullopt, 0};
    tickets = (*side)->tickets;
    auto counted = impl_->CountInState(*conn, matched, state, **side);
    if (!counted) return counted.error();
    matches = *counted;
    if (matches == 0) return TicketList{std::nullopt, 0};
  }
  bool walk = false;
  if (page->limit >= 0) {
    const double rows = (static_cast<double>(page->offset) + static_cast<double>(page->limit)) *
                        static_cast<double>(tickets) / static_cast<double>(matches);
    walk = rows < 8.0 * static_cast<double>(matches);
  }
  if (walk) return impl_->WalkStaffOrder(*conn, matched, state, *page, matches);
  // The matches already read, not the expression again (a phrase would be
  // read from its words' positions).
  add("seq IN (SELECT value FROM json_each(?", Impl::SeqList(matched));
  where += "))";
  return impl_->ListTickets(*conn, "tickets INDEXED BY tickets_search_keys", where, args, kStaffOrder, *page, matches);
}

Result<std::optional<std::vector<Message>>> SqliteDAL::GetMessagesPage(const Context& ctx, const std::string& search,
                                                                       const std::string& ticketID, std::int64_t limit,
                                                                       std::int64_t offset) {
  auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "message_page"}});
  if (ctx.Done()) return Canceled();
  if (!SearchWithinBounds(search)) return SearchTooLong();
  auto page = PageOf(limit, offset);
  if (!page) return page.error();
  std::string where;
  std::vector<std::string> args;
  if (!ticketID.empty()) {
    args.push_back(ticketID);
    where = " WHERE ticket_id = ?1";
  }
  if (!search.empty()) {
    std::optional<std::string> match = sqlite::MatchExpression(search);
    if (!match) return std::optional<std::vector<Message>>();
    if (Status indexed = impl_->db->Search().WaitIndexed(ctx); !indexed) return indexed.error();
    args.push_back(std::move(*match));
    where += std::string(where.empty() ? " WHERE " : " AND ") +
             "seq IN (SELECT rowid FROM search.messages_search WHERE messages_search MATCH ?" +
             std::to_string(args.size()) + ")";
  }
  const int n = static_cast<int>(args.size());
  const std::string source = search.empty() ? "messages" : "messages INDEXED BY messages_search_keys";
  auto conn = impl_->Reader(ctx);
  if (!conn) return conn.error();
  auto q = (*conn)->Prepare(std::string("SELECT ") + kMessageColumns + " FROM messages WHERE seq IN (SELECT seq FROM " +
                            source + where + kMessageOrder + " LIMIT ?" + std::to_string(n + 1) + " OFFSET ?" +
                            std::to_string(n + 2) + ")" + kMessageOrder);
  if (!q) return q.error();
  for (int i = 0; i < n; ++i) q->Bind(i + 1, args[static_cast<std::size_t>(i)]);
  q->Bind(n + 1, page->limit).Bind(n + 2, page->offset);
  std::optional<std::vector<Message>> list;
  for (;;) {
    auto step = q->Step();
    if (!step) return step.error();
    if (!*step) break;
    auto m = ReadMessage(*q);
    if (!m) return m.error();
    if (!list) list.emplace();
    list->push_back(std::move(*m));
  }
  return list;
}

Result<std::unordered_set<std::string>> SqliteDAL::NamedFiles(const Context& ctx) {
  if (ctx.Done()) return Canceled();
  auto conn = impl_->Reader(ctx);
  if (!conn) return conn.error();
  // A ticket's top files are a copy of one of its messages' files.
  auto q = (*conn)->Prepare("SELECT DISTINCT f.value FROM messages, json_each(messages.files) AS f");
  if (!q) return q.error();
  std::unordered_set<std::string> names;
  for (;;) {
    auto step = q->Step();
    if (!step) return step.error();
    if (!*step) break;
    names.insert(q->Text(0));
  }
  return names;
}

Result<Additional> SqliteDAL::GetAdditionalData(const Context& ctx, const std::string& id) {
  if (ctx.Done()) return Canceled();
  auto conn = impl_->Lookup(ctx);
  if (!conn) return conn.error();
  embedded::ReadTransaction txn(**conn);
  if (!txn.status()) return txn.status().error();
  Additional out;
  {
    auto q = (*conn)->Prepare("SELECT identities FROM identity_users WHERE id = ?1");
    if (!q) return q.error();
    q->Bind(1, id);
    auto step = q->Step();
    if (!step) return step.error();
    if (!*step) return NotFoundError();
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(q->Text(0), ec);
    if (ec || !v.is_array()) return CorruptRow("Identities");
    for (const auto& e : v.get_array()) {
      if (!e.is_object()) return CorruptRow("Identities");
      const auto& o = e.get_object();
      std::string name, value;
      if (const auto* n = o.if_contains("Name"); n && n->is_string()) name = n->get_string();
      if (const auto* val = o.if_contains("Identity"); val && val->is_string()) value = val->get_string();
      WriteDiagnostic(name + " " + eventlog::Private(value));
      if (name == "email") out.Email = value;
    }
  }
  auto q = (*conn)->Prepare("SELECT display_id FROM profiles WHERE id = ?1");
  if (!q) return q.error();
  q->Bind(1, id);
  auto step = q->Step();
  if (!step) return step.error();
  if (!*step) return NotFoundError();
  out.Uid = q->IsNull(0) ? 0 : q->Int(0);
  return out;
}

}  // namespace tovane::dal
