#include "dal/sqlite/sqlite_dal.hpp"

#include <boost/json.hpp>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <span>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <variant>

#include "dal/events.hpp"
#include "dal/sqlite/connection.hpp"
#include "dal/sqlite/identity_schema.hpp"
#include "dal/sqlite/search_tokenizer.hpp"
#include "dal/sqlite/text_search.hpp"
#include "jwt_adapter/jwt.hpp"

namespace tovane::dal {

namespace {

using sqlite::Connection;
using sqlite::Query;
using model::Time;

// Schema steps, applied in order to a database whose user_version is below
// their number. A released step is never edited: changes come as new steps.
struct SchemaStep {
  int version;
  const char* sql;
};

constexpr SchemaStep kSchemaSteps[] = {
    {1, R"sql(
CREATE TABLE tickets (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  answerer_id TEXT NOT NULL,
  state TEXT NOT NULL,
  top_id TEXT NOT NULL,
  top_ticket_id TEXT NOT NULL,
  top_user_id TEXT NOT NULL,
  top_session_id TEXT NOT NULL,
  top_message TEXT NOT NULL,
  top_files TEXT,                       -- JSON array of texts; NULL: absent
  top_shown TEXT NOT NULL,              -- JSON object of integers
  top_request_screenshot TEXT NOT NULL,
  top_created_at_ms INTEGER NOT NULL,
  title TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  rate INTEGER NOT NULL
);
CREATE INDEX tickets_session_order ON tickets(session_id, state DESC, updated_at_ms, id);
CREATE INDEX tickets_user_order ON tickets(user_id, state DESC, updated_at_ms, id);
CREATE INDEX tickets_staff_order ON tickets(state DESC, updated_at_ms DESC, id DESC);
CREATE TABLE messages (
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  ticket_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  message TEXT NOT NULL,
  files TEXT,                           -- JSON array of texts; NULL: absent
  shown TEXT NOT NULL,                  -- JSON object of integers
  request_screenshot TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX messages_ticket_order ON messages(ticket_id, created_at_ms, id);
CREATE INDEX messages_order ON messages(created_at_ms, id);
-- Full-text documents, rowid = seq of the record.
CREATE VIRTUAL TABLE tickets_search USING fts5(doc, tokenize = 'tovane_russian');
CREATE VIRTUAL TABLE messages_search USING fts5(doc, tokenize = 'tovane_russian');
)sql"},
    // Small covering indexes by seq: a search's matches are counted and
    // sorted on them without reading whole rows.
    {2, R"sql(
CREATE INDEX tickets_search_keys ON tickets(seq, state, updated_at_ms, id);
CREATE INDEX messages_search_keys ON messages(seq, ticket_id, created_at_ms, id);
)sql"},
};

constexpr int kLatestSchema = kSchemaSteps[std::size(kSchemaSteps) - 1].version;

constexpr const char* kTicketColumns =
    "seq, id, user_id, session_id, answerer_id, state, top_id, top_ticket_id, top_user_id, top_session_id, "
    "top_message, top_files, top_shown, top_request_screenshot, top_created_at_ms, title, created_at_ms, "
    "updated_at_ms, rate";
constexpr const char* kMessageColumns =
    "seq, id, ticket_id, user_id, session_id, message, files, shown, request_screenshot, created_at_ms";

constexpr const char* kVisitorOrder = " ORDER BY state DESC, updated_at_ms ASC, id ASC";
constexpr const char* kStaffOrder = " ORDER BY state DESC, updated_at_ms DESC, id DESC";
constexpr const char* kMessageOrder = " ORDER BY created_at_ms ASC, id ASC";

// WAL pages after which the checkpointer copies the log into the database.
constexpr int kCheckpointPages = 1000;
constexpr int kCheckpointPagesHardLimit = 20 * kCheckpointPages;

// Messages a replay reads per lease of a reader connection.
constexpr std::int64_t kReplayBatch = 256;

Error Canceled() { return Error(ErrorKind::kCanceled, "context canceled"); }

// ---- record <-> row ------------------------------------------------------

std::optional<std::string> FilesJson(const std::optional<std::vector<std::string>>& files) {
  if (!files) return std::nullopt;
  boost::json::array a;
  for (const auto& f : *files) a.emplace_back(f);
  return boost::json::serialize(a);
}

std::string ShownJson(const std::map<std::string, std::int64_t>& shown) {
  boost::json::object o;
  for (const auto& [k, v] : shown) o[k] = v;
  return boost::json::serialize(o);
}

Error CorruptRow(std::string_view what) {
  return Error("sqlite: stored " + std::string(what) + " cannot be decoded");
}

Status ParseFiles(const std::optional<std::string>& text, std::optional<std::vector<std::string>>& out) {
  out.reset();
  if (!text) return Ok();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_array()) return CorruptRow("Files");
  std::vector<std::string> files;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return CorruptRow("Files");
    files.emplace_back(e.get_string());
  }
  out = std::move(files);
  return Ok();
}

Status ParseShown(const std::string& text, std::map<std::string, std::int64_t>& out) {
  out.clear();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return CorruptRow("Shown");
  for (const auto& kv : v.get_object()) {
    if (!kv.value().is_int64()) return CorruptRow("Shown");
    out[std::string(kv.key())] = kv.value().get_int64();
  }
  return Ok();
}

struct TicketRow {
  std::int64_t seq = 0;
  Ticket ticket;
};

Result<TicketRow> ReadTicket(const Query& q) {
  TicketRow row;
  Ticket& t = row.ticket;
  row.seq = q.Int(0);
  t.ID = q.Text(1);
  t.UserID = q.Text(2);
  t.SessionID = q.Text(3);
  t.AnswererID = q.Text(4);
  t.State = q.Text(5);
  t.TopMessage.ID = q.Text(6);
  t.TopMessage.TicketID = q.Text(7);
  t.TopMessage.UserID = q.Text(8);
  t.TopMessage.SessionID = q.Text(9);
  t.TopMessage.Message = q.Text(10);
  if (Status st = ParseFiles(q.OptionalText(11), t.TopMessage.Files); !st) return st.error();
  if (Status st = ParseShown(q.Text(12), t.TopMessage.Shown); !st) return st.error();
  t.TopMessage.RequestScreenshot = q.Text(13);
  t.TopMessage.CreatedAt = Time::FromMillis(q.Int(14));
  t.Title = q.Text(15);
  t.CreatedAt = Time::FromMillis(q.Int(16));
  t.UpdatedAt = Time::FromMillis(q.Int(17));
  t.Rate = q.Int(18);
  return row;
}

Result<Message> ReadMessage(const Query& q) {
  Message m;
  m.ID = q.Text(1);
  m.TicketID = q.Text(2);
  m.UserID = q.Text(3);
  m.SessionID = q.Text(4);
  m.Message = q.Text(5);
  if (Status st = ParseFiles(q.OptionalText(6), m.Files); !st) return st.error();
  if (Status st = ParseShown(q.Text(7), m.Shown); !st) return st.error();
  m.RequestScreenshot = q.Text(8);
  m.CreatedAt = Time::FromMillis(q.Int(9));
  return m;
}

// Every text field of a message, as the full-text index sees it.
void AppendMessageFields(const Message& m, std::vector<std::string_view>& fields) {
  fields.insert(fields.end(), {m.ID, m.TicketID, m.UserID, m.SessionID, m.Message});
  if (m.Files) {
    for (const auto& f : *m.Files) fields.push_back(f);
  }
  fields.push_back(m.RequestScreenshot);
}

std::string MessageDocument(const Message& m) {
  std::vector<std::string_view> fields;
  AppendMessageFields(m, fields);
  return sqlite::SearchDocument(fields);
}

std::string TicketDocument(const Ticket& t) {
  std::vector<std::string_view> fields{t.ID, t.UserID, t.SessionID, t.AnswererID, t.State};
  AppendMessageFields(t.TopMessage, fields);
  fields.push_back(t.Title);
  return sqlite::SearchDocument(fields);
}

Message StoredMessage(Message m) {
  m.CreatedAt = m.CreatedAt.TruncatedToMillis();
  return m;
}

// ---- paging --------------------------------------------------------------

struct Page {
  std::int64_t limit = -1;  // SQLite: negative means no limit
  std::int64_t offset = 0;
};

// Mirrors the server's paging: limit 0 means no limit (and no skip); a
// negative limit returns at most |limit| records; the skip is limit × page,
// and a negative skip is refused.
Result<Page> MongoPage(std::int64_t limit, std::int64_t page) {
  if (limit == 0) return Page{};
  std::int64_t skip = 0;
  if (__builtin_mul_overflow(limit, page, &skip)) {
    return Error(ErrorKind::kInvalidArgument, "skip value is out of range");
  }
  if (skip < 0) {
    return Error(ErrorKind::kInvalidArgument,
                 "(BadValue) Skip value must be non-negative, but received: " + std::to_string(skip));
  }
  Page p;
  p.limit = limit == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                              : (limit < 0 ? -limit : limit);
  p.offset = skip;
  return p;
}

// ---- one committed change ---------------------------------------------------

using Change = std::variant<Ticket, Message>;
using SearchDocs = std::vector<std::pair<std::int64_t, std::string>>;  // seq, document

// What one write leaves for after its statements: the records to publish and
// the full-text documents to (re)write.
struct JobOutput {
  std::vector<Change> changes;
  SearchDocs ticket_docs;
  SearchDocs message_docs;
  void Clear() {
    changes.clear();
    ticket_docs.clear();
    message_docs.clear();
  }
};

using WriteFn = std::function<Status(Connection&, JobOutput&)>;

struct WriteJob {
  WriteFn run;
  std::promise<Status> done;
};

void WriteDiagnostic(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// ---- the store ----------------------------------------------------------------

struct SqliteDAL::Impl {
  SqliteOptions options;
  eventlog::Logger logger;
  ChangeFeed feed;

  std::unique_ptr<Connection> writer;
  std::mutex write_mu;
  std::condition_variable write_cv;
  std::deque<std::unique_ptr<WriteJob>> write_queue;
  bool stopping = false;
  std::thread writer_thread;

  // Committed batches wait here for their publication and answers, which a
  // thread of their own gives: waking dozens of callers takes longer than a
  // commit, and the writer goes on with the next batch meanwhile.
  struct CommittedBatch {
    std::vector<std::unique_ptr<WriteJob>> jobs;
    std::vector<Status> results;
    std::vector<JobOutput> outputs;
  };
  std::mutex answer_mu;
  std::condition_variable answer_cv;
  std::deque<CommittedBatch> answer_queue;
  bool writer_done = false;
  std::thread answer_thread;

  // The WAL is copied back into the database by a thread of its own, so the
  // writer never waits for a checkpoint. The writer's WAL hook wakes it once
  // the log has grown past kCheckpointPages.
  std::unique_ptr<Connection> checkpointer;
  std::mutex checkpoint_mu;
  std::condition_variable checkpoint_cv;
  bool checkpoint_wanted = false;
  bool checkpointer_done = false;
  std::thread checkpoint_thread;

  std::mutex read_mu;
  std::condition_variable read_cv;
  std::vector<std::unique_ptr<Connection>> idle_readers;

  ~Impl() {
    {
      std::lock_guard lock(write_mu);
      stopping = true;
    }
    write_cv.notify_all();
    if (writer_thread.joinable()) writer_thread.join();
    {
      std::lock_guard lock(answer_mu);
      writer_done = true;
    }
    answer_cv.notify_all();
    if (answer_thread.joinable()) answer_thread.join();
    {
      std::lock_guard lock(checkpoint_mu);
      checkpointer_done = true;
    }
    checkpoint_cv.notify_all();
    if (checkpoint_thread.joinable()) checkpoint_thread.join();
  }

  static int OnWalCommit(void* self, sqlite3* db, const char*, int pages) {
    auto* impl = static_cast<Impl*>(self);
    if (pages >= kCheckpointPagesHardLimit) {
      // Sustained writes kept the checkpointer from catching up: the writer
      // copies the log itself while no write is running, so the log can
      // start over and never grows without bound.
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
      {
        std::lock_guard lock(impl->checkpoint_mu);
        impl->checkpoint_wanted = true;
      }
      impl->checkpoint_cv.notify_one();
    }
    return SQLITE_OK;
  }

  void CheckpointLoop() {
    for (;;) {
      {
        std::unique_lock lock(checkpoint_mu);
        checkpoint_cv.wait(lock, [&] { return checkpointer_done || checkpoint_wanted; });
        if (checkpointer_done) break;
        checkpoint_wanted = false;
      }
      // PASSIVE: copies what it can without holding the writer back; a busy
      // moment is retried at the next wake.
      (void)checkpointer->Exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
    (void)checkpointer->Exec("PRAGMA wal_checkpoint(PASSIVE)");
  }


  // A reader connection leased to the calling thread until destroyed.
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl) {
      std::unique_lock lock(impl_.read_mu);
      impl_.read_cv.wait(lock, [&] { return !impl_.idle_readers.empty(); });
      conn_ = std::move(impl_.idle_readers.back());
      impl_.idle_readers.pop_back();
    }
    ~Lease() {
      {
        std::lock_guard lock(impl_.read_mu);
        impl_.idle_readers.push_back(std::move(conn_));
      }
      impl_.read_cv.notify_one();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection* operator->() { return conn_.get(); }
    Connection& operator*() { return *conn_; }

   private:
    Impl& impl_;
    std::unique_ptr<Connection> conn_;
  };

  // A read transaction: every read inside it sees one committed state.
  class ReadTxn {
   public:
    explicit ReadTxn(Connection& c) : c_(c) {
      auto q = c_.Prepare("BEGIN");
      if (q) status_ = q->Run();
      else status_ = q.error();
    }
    ~ReadTxn() {
      if (!status_) return;
      if (auto q = c_.Prepare("COMMIT")) (void)q->Run();
    }
    const Status& status() const { return status_; }

   private:
    Connection& c_;
    Status status_;
  };

  // ---- writer ----

  Status Submit(const Context& ctx, WriteFn run) {
    if (ctx.Done()) return Canceled();
    auto job = std::make_unique<WriteJob>();
    job->run = std::move(run);
    std::future<Status> result = job->done.get_future();
    {
      std::lock_guard lock(write_mu);
      if (stopping) return Error(ErrorKind::kUnavailable, "sqlite: the store is closing");
      write_queue.push_back(std::move(job));
    }
    write_cv.notify_one();
    return result.get();
  }

  Status RunCached(const char* sql) {
    auto q = writer->Prepare(sql);
    if (!q) return q.error();
    return q->Run();
  }

  void WriterLoop() {
    for (;;) {
      std::vector<std::unique_ptr<WriteJob>> batch;
      {
        std::unique_lock lock(write_mu);
        write_cv.wait(lock, [&] { return stopping || !write_queue.empty(); });
        if (write_queue.empty()) return;
        std::size_t n = std::min<std::size_t>(write_queue.size(), static_cast<std::size_t>(options.max_batch));
        for (std::size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(write_queue.front()));
          write_queue.pop_front();
        }
      }
      CommitBatch(batch);
    }
  }

  // One transaction for the whole batch. A write that fails with the store's
  // own refusal (an unknown ticket) has written nothing and the others go
  // on; any other failure rolls the batch back, and its writes are then run
  // one transaction each, so one bad write never takes the others down.
  // The full-text documents of the whole batch are written at its end, in
  // a few statements: FTS5 flushes its pending terms to a new segment at
  // every statement savepoint, so writing them write by write (or giving
  // each write a savepoint) would cost more than the writes themselves.
  // After the commit the batch goes to the answer thread.
  void CommitBatch(std::vector<std::unique_ptr<WriteJob>>& batch) {
    std::vector<Status> results(batch.size());
    std::vector<JobOutput> outputs(batch.size());
    if (!RunTogether(batch, results, outputs)) {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        outputs[i].Clear();
        results[i] = RunAlone(*batch[i], outputs[i]);
      }
    }
    {
      std::lock_guard lock(answer_mu);
      answer_queue.push_back(CommittedBatch{std::move(batch), std::move(results), std::move(outputs)});
    }
    answer_cv.notify_one();
  }

  static bool WroteNothing(const Status& st) { return st.error().Is(ErrorKind::kNotFound); }

  // False when the batch had to be rolled back.
  bool RunTogether(std::vector<std::unique_ptr<WriteJob>>& batch, std::vector<Status>& results,
                   std::vector<JobOutput>& outputs) {
    if (batch.size() == 1) return false;  // the plain path below is the same work
    if (Status begin = RunCached("BEGIN IMMEDIATE"); !begin) return false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      results[i] = batch[i]->run(*writer, outputs[i]);
      if (results[i]) continue;
      outputs[i].Clear();
      if (!WroteNothing(results[i])) {
        (void)RunCached("ROLLBACK");
        return false;
      }
    }
    if (Status docs = WriteSearchDocs(outputs); !docs) {
      (void)RunCached("ROLLBACK");
      return false;
    }
    if (Status commit = RunCached("COMMIT"); !commit) {
      (void)RunCached("ROLLBACK");
      return false;
    }
    return true;
  }

  Status RunAlone(WriteJob& job, JobOutput& output) {
    if (Status begin = RunCached("BEGIN IMMEDIATE"); !begin) return begin;
    Status st = job.run(*writer, output);
    if (st) st = WriteSearchDocs(std::span(&output, 1));
    if (st) st = RunCached("COMMIT");
    if (!st) {
      output.Clear();
      (void)RunCached("ROLLBACK");
    }
    return st;
  }

  // Replaces the tickets' documents and adds the messages' documents of the
  // given writes, one statement per kind (the documents travel as one bound
  // JSON array).
  Status WriteSearchDocs(std::span<const JobOutput> outputs) {
    std::map<std::int64_t, const std::string*> tickets;  // the last document of each ticket wins
    boost::json::array messages;
    for (const JobOutput& o : outputs) {
      for (const auto& [seq, doc] : o.ticket_docs) tickets[seq] = &doc;
      for (const auto& [seq, doc] : o.message_docs) messages.push_back(boost::json::array{seq, doc});
    }
    if (!tickets.empty()) {
      boost::json::array seqs, docs;
      for (const auto& [seq, doc] : tickets) {
        seqs.push_back(seq);
        docs.push_back(boost::json::array{seq, *doc});
      }
      if (Status st = RunWithJson("DELETE FROM tickets_search WHERE rowid IN (SELECT value FROM json_each(?1))",
                                  seqs);
          !st) {
        return st;
      }
      if (Status st = RunWithJson("INSERT INTO tickets_search(rowid, doc) "
                                  "SELECT value ->> 0, value ->> 1 FROM json_each(?1)",
                                  docs);
          !st) {
        return st;
      }
    }
    if (!messages.empty()) {
      return RunWithJson("INSERT INTO messages_search(rowid, doc) SELECT value ->> 0, value ->> 1 FROM json_each(?1)",
                         messages);
    }
    return Ok();
  }

  Status RunWithJson(const char* sql, const boost::json::array& values) {
    auto q = writer->Prepare(sql);
    if (!q) return q.error();
    q->Bind(1, boost::json::serialize(values));
    return q->Run();
  }

  // Publishes each committed batch's records, in commit order, then answers
  // its callers.
  void AnswerLoop() {
    for (;;) {
      CommittedBatch b;
      {
        std::unique_lock lock(answer_mu);
        answer_cv.wait(lock, [&] { return writer_done || !answer_queue.empty(); });
        if (answer_queue.empty()) return;
        b = std::move(answer_queue.front());
        answer_queue.pop_front();
      }
      for (auto& output : b.outputs) {
        for (const Change& c : output.changes) {
          if (const auto* t = std::get_if<Ticket>(&c)) feed.PublishTicket(*t);
          else feed.PublishMessage(std::get<Message>(c));
        }
      }
      for (std::size_t i = 0; i < b.jobs.size(); ++i) b.jobs[i]->done.set_value(b.results[i]);
    }
  }

  // ---- write steps (on the writer thread, inside the batch's transaction) ----

  static Status InsertTicket(Connection& c, const Ticket& t, JobOutput& out) {
    auto q = c.Prepare(
        "INSERT INTO tickets(id, user_id, session_id, answerer_id, state, top_id, top_ticket_id, top_user_id, "
        "top_session_id, top_message, top_files, top_shown, top_request_screenshot, top_created_at_ms, title, "
        "created_at_ms, updated_at_ms, rate) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
        "?15, ?16, ?17, ?18)");
    if (!q) return q.error();
    const Message& top = t.TopMessage;
    q->Bind(1, t.ID).Bind(2, t.UserID).Bind(3, t.SessionID).Bind(4, t.AnswererID).Bind(5, t.State);
    q->Bind(6, top.ID).Bind(7, top.TicketID).Bind(8, top.UserID).Bind(9, top.SessionID).Bind(10, top.Message);
    q->Bind(11, FilesJson(top.Files)).Bind(12, ShownJson(top.Shown)).Bind(13, top.RequestScreenshot);
    q->Bind(14, top.CreatedAt.Millis()).Bind(15, t.Title).Bind(16, t.CreatedAt.Millis());
    q->Bind(17, t.UpdatedAt.Millis()).Bind(18, t.Rate);
    if (Status st = q->Run(); !st) return st;
    out.ticket_docs.emplace_back(c.LastInsertRowid(), TicketDocument(t));
    return Ok();
  }

  static Status InsertMessage(Connection& c, const Message& m, JobOutput& out) {
    auto q = c.Prepare(
        "INSERT INTO messages(id, ticket_id, user_id, session_id, message, files, shown, request_screenshot, "
        "created_at_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!q) return q.error();
    q->Bind(1, m.ID).Bind(2, m.TicketID).Bind(3, m.UserID).Bind(4, m.SessionID).Bind(5, m.Message);
    q->Bind(6, FilesJson(m.Files)).Bind(7, ShownJson(m.Shown)).Bind(8, m.RequestScreenshot);
    q->Bind(9, m.CreatedAt.Millis());
    if (Status st = q->Run(); !st) return st;
    out.message_docs.emplace_back(c.LastInsertRowid(), MessageDocument(m));
    return Ok();
  }

  // Runs an UPDATE ... RETURNING of the ticket's columns; queues its new search document and
  // yields the ticket as it is after the update, or nothing when no ticket
  // has that id.
  static Result<std::optional<Ticket>> UpdateTicket(Query& q, JobOutput& out) {
    auto step = q.Step();
    if (!step) return step.error();
    if (!*step) return std::optional<Ticket>();
    auto row = ReadTicket(q);
    if (!row) return row.error();
    if (Status st = q.Run(); !st) return st.error();
    out.ticket_docs.emplace_back(row->seq, TicketDocument(row->ticket));
    return std::optional<Ticket>(std::move(row->ticket));
  }

  // One field and UpdatedAt of a ticket; an unknown ticket is no error.
  template <class Value>
  Status SetField(const Context& ctx, const std::string& ticket, const char* column, Value value) {
    std::string sql = std::string("UPDATE tickets SET ") + column +
                      " = ?2, updated_at_ms = ?3 WHERE id = ?1 RETURNING " + kTicketColumns;
    std::int64_t now = Time::Now().Millis();
    return Submit(ctx, [&, now](Connection& c, JobOutput& out) -> Status {
      auto q = c.Prepare(sql);
      if (!q) return q.error();
      q->Bind(1, ticket).Bind(2, value).Bind(3, now);
      auto updated = UpdateTicket(*q, out);
      if (!updated) return updated.error();
      if (*updated) out.changes.emplace_back(std::move(**updated));
      return Ok();
    });
  }

  Result<Message> PutMessageRecord(const Context& ctx, Message m) {
    Message stored = StoredMessage(m);
    Status st = Submit(ctx, [&](Connection& c, JobOutput& out) -> Status {
      if (Status ins = InsertMessage(c, stored, out); !ins) return ins;
      out.changes.emplace_back(stored);
      return Ok();
    });
    if (!st) {
      logger.Emit(ErrorInsert{st.error(), m.UserID, m.SessionID});
      return st.error();
    }
    return m;
  }

  // ---- reads ----

  // Reads every ticket row of a prepared query.
  static Result<std::optional<std::vector<Ticket>>> ReadTickets(Query& q) {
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

  static Result<std::int64_t> ReadCount(Query& q) {
    auto step = q.Step();
    if (!step) return step.error();
    if (!*step) return std::int64_t{0};
    return q.Int(0);
  }

  // A ticket list and the count of the same filter, in one read transaction.
  // `where` is fixed SQL with ?1.. for `args`; limit and offset follow them.
  // `source` is the table (with an index hint) the filter and the order are
  // evaluated on; the page's full rows are read afterwards by seq, so a
  // search sorts and counts its matches on a small covering index and reads
  // only the rows it returns.
  Result<TicketList> ListTickets(const std::string& source, const std::string& where,
                                 const std::vector<std::string>& args, const char* order, const Page& page) {
    Lease conn(*this);
    ReadTxn txn(*conn);
    if (!txn.status()) return txn.status().error();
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
    auto q = conn->Prepare("SELECT count(*) FROM " + source + where);
    if (!q) return q.error();
    for (int i = 0; i < n; ++i) q->Bind(i + 1, args[static_cast<std::size_t>(i)]);
    auto count = ReadCount(*q);
    if (!count) return count.error();
    result.Count = *count;
    return result;
  }

  Result<Ticket> OneTicket(const char* owner_column, const std::string& ticketID, const std::string& owner) {
    Lease conn(*this);
    auto q = conn->Prepare(std::string("SELECT ") + kTicketColumns + " FROM tickets WHERE id = ?1 AND " +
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

  // ---- start ----

  static Status PrepareConnection(Connection& c) {
    if (Status st = sqlite::RegisterSearchTokenizer(c.Raw()); !st) return st;
    return Ok();
  }

  Status MigrateSchema() {
    Connection& c = *writer;
    auto version = [&]() -> Result<std::int64_t> {
      auto q = c.Prepare("PRAGMA user_version");
      if (!q) return q.error();
      return ReadCount(*q);
    };
    auto current = version();
    if (!current) return current.error();
    if (*current > kLatestSchema) {
      return Error("sqlite: the database has schema version " + std::to_string(*current) +
                   ", newer than this build's " + std::to_string(kLatestSchema));
    }
    for (const SchemaStep& step : kSchemaSteps) {
      if (step.version <= *current) continue;
      if (Status st = c.Exec("BEGIN IMMEDIATE"); !st) return st;
      Status st = c.Exec(step.sql);
      if (st) st = c.Exec(("PRAGMA user_version = " + std::to_string(step.version)).c_str());
      if (st) st = c.Exec("COMMIT");
      if (!st) {
        (void)c.Exec("ROLLBACK");
        return st;
      }
    }
    return c.Exec(embedded::kIdentitySchema);
  }
};

// ---- SqliteDAL ------------------------------------------------------------------

SqliteDAL::SqliteDAL(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteDAL::~SqliteDAL() = default;

int SqliteDAL::SchemaVersion() { return kLatestSchema; }

Result<std::unique_ptr<SqliteDAL>> SqliteDAL::Open(const SqliteOptions& options, eventlog::Logger log) {
  if (options.path.empty()) return Error(ErrorKind::kInvalidArgument, "sqlite: no database path");
  std::filesystem::path parent = std::filesystem::path(options.path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error(ErrorKind::kUnavailable, "sqlite: cannot create " + parent.string() + ": " + ec.message());
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (impl->options.readers < 1) impl->options.readers = 1;
  if (impl->options.max_batch < 1) impl->options.max_batch = 1;
  impl->logger = log.Module("DAL");

  Connection::Options conn_options;
  conn_options.durable = options.durable;
  Connection::Options writer_options = conn_options;
  writer_options.cache_kib = 32 * 1024;
  writer_options.auto_checkpoint = false;
  auto writer = Connection::Open(options.path, writer_options);
  if (!writer) return writer.error();
  impl->writer = std::move(*writer);
  if (Status st = Impl::PrepareConnection(*impl->writer); !st) return st.error();
  if (Status st = impl->MigrateSchema(); !st) return st.error();

  for (int i = 0; i < impl->options.readers; ++i) {
    auto reader = Connection::Open(options.path, conn_options);
    if (!reader) return reader.error();
    if (Status st = Impl::PrepareConnection(**reader); !st) return st.error();
    if (Status st = (*reader)->Exec("PRAGMA query_only = 1"); !st) return st.error();
    impl->idle_readers.push_back(std::move(*reader));
  }
  auto checkpointer = Connection::Open(options.path, conn_options);
  if (!checkpointer) return checkpointer.error();
  impl->checkpointer = std::move(*checkpointer);
  Impl* raw = impl.get();
  sqlite3_wal_hook(impl->writer->Raw(), &Impl::OnWalCommit, raw);
  impl->checkpoint_thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "sqlite-ckpt");
    raw->CheckpointLoop();
  });
  impl->answer_thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "sqlite-answer");
    raw->AnswerLoop();
  });
  impl->writer_thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "sqlite-writer");
    raw->WriterLoop();
  });
  return std::unique_ptr<SqliteDAL>(new SqliteDAL(std::move(impl)));
}

ChangeFeed& SqliteDAL::Feed() { return impl_->feed; }

Result<std::string> SqliteDAL::CreateTicket(const Context& ctx, const std::string& userID,
                                            const std::string& sessionID, const std::string& title,
                                            const std::string& message) {
  Ticket t;
  t.ID = jwt::NewID();
  t.CreatedAt = Time::Now();
  t.UpdatedAt = Time::Now();
  t.UserID = userID;
  t.SessionID = sessionID;
  t.AnswererID = "";
  t.State = std::string(model::kStateOpen);
  t.Title = title;
  t.Rate = -1;
  Message& top = t.TopMessage;
  top.ID = jwt::NewID();
  top.CreatedAt = Time::Now();
  top.TicketID = t.ID;
  top.UserID = userID;
  top.SessionID = sessionID;
  top.Message = message;
  top.Files = std::vector<std::string>{};
  top.RequestScreenshot = "";

  Ticket stored = t;
  stored.CreatedAt = t.CreatedAt.TruncatedToMillis();
  stored.UpdatedAt = t.UpdatedAt.TruncatedToMillis();
  stored.TopMessage = StoredMessage(t.TopMessage);
  Status st = impl_->Submit(ctx, [&](Connection& c, JobOutput& out) -> Status {
    if (Status ins = Impl::InsertTicket(c, stored, out); !ins) return ins;
    out.changes.emplace_back(stored);
    return Ok();
  });
  if (!st) {
    impl_->logger.Emit(ErrorInsert{st.error(), userID, sessionID});
    return st.error();
  }
  return t.ID;
}

namespace {

Message NewMessage(const std::string& text, const std::string& userID, const std::string& sessionID,
                   const std::string& ticketID, std::vector<std::string> files, std::string marker) {
  Message m;
  m.ID = jwt::NewID();
  m.CreatedAt = Time::Now();
  m.TicketID = ticketID;
  m.UserID = userID;
  m.SessionID = sessionID;
  m.Message = text;
  m.Files = std::move(files);
  m.RequestScreenshot = std::move(marker);
  return m;
}

}  // namespace

Result<Message> SqliteDAL::PutMessage(const Context& ctx, const std::string& message, const std::string& userID,
                                      const std::string& sessionID, const std::string& ticketID,
                                      const std::vector<std::string>& files) {
  return impl_->PutMessageRecord(ctx, NewMessage(message, userID, sessionID, ticketID, files, ""));
}

Result<Message> SqliteDAL::PutSCResponse(const Context& ctx, const std::string& message, const std::string& userID,
                                         const std::string& sessionID, const std::string& ticketID,
                                         const std::vector<std::string>& files) {
  return impl_->PutMessageRecord(ctx, NewMessage(message, userID, sessionID, ticketID, files, "response"));
}

Result<Message> SqliteDAL::PutSCRequest(const Context& ctx, const std::string& userID, const std::string& sessionID,
                                        const std::string& ticketID) {
  return impl_->PutMessageRecord(ctx, NewMessage("", userID, sessionID, ticketID, {}, "acquisition"));
}

Status SqliteDAL::UpdateTopMessage(const Context& ctx, const std::string& ticketID, const Message& msg) {
  const Message top = StoredMessage(msg);
  const std::int64_t now = Time::Now().Millis();
  return impl_->Submit(ctx, [&](Connection& c, JobOutput& out) -> Status {
    auto q = c.Prepare(
        std::string("UPDATE tickets SET updated_at_ms = ?2, top_id = ?3, top_ticket_id = ?4, top_user_id = ?5, "
                    "top_session_id = ?6, top_message = ?7, top_files = ?8, top_shown = ?9, "
                    "top_request_screenshot = ?10, top_created_at_ms = ?11 WHERE id = ?1 RETURNING ") +
        kTicketColumns);
    if (!q) return q.error();
    q->Bind(1, ticketID).Bind(2, now).Bind(3, top.ID).Bind(4, top.TicketID).Bind(5, top.UserID);
    q->Bind(6, top.SessionID).Bind(7, top.Message).Bind(8, FilesJson(top.Files)).Bind(9, ShownJson(top.Shown));
    q->Bind(10, top.RequestScreenshot).Bind(11, top.CreatedAt.Millis());
    auto updated = Impl::UpdateTicket(*q, out);
    if (!updated) return updated.error();
    if (!*updated) return NotFoundError();
    out.changes.emplace_back(std::move(**updated));
    return Ok();
  });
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
  if (ctx.Done()) return Canceled();
  return impl_->ListTickets("tickets", " WHERE session_id = ?1", {sessID}, kVisitorOrder, Page{});
}

Result<Ticket> SqliteDAL::GetTicket4Sess(const Context& ctx, const std::string& ticketID, const std::string& sessID) {
  if (ctx.Done()) return Canceled();
  return impl_->OneTicket("session_id", ticketID, sessID);
}

Result<Ticket> SqliteDAL::GetTicket4User(const Context& ctx, const std::string& ticketID, const std::string& userID) {
  if (ctx.Done()) return Canceled();
  return impl_->OneTicket("user_id", ticketID, userID);
}

Result<TicketList> SqliteDAL::YieldUserTickets(const Context& ctx, const std::string& userID, std::int64_t limit) {
  if (ctx.Done()) return Canceled();
  auto page = MongoPage(limit, 0);
  if (!page) return page.error();
  return impl_->ListTickets("tickets", " WHERE user_id = ?1", {userID}, kVisitorOrder, *page);
}

Status SqliteDAL::YieldMessages(const Context& ctx, const std::string& ticketID, const MessageCallback& yield) {
  // Read in batches and hand them over with no connection leased, so a
  // callback that blocks holds back its own replay and nothing else.
  std::int64_t after_ms = std::numeric_limits<std::int64_t>::min();
  std::string after_id;
  for (;;) {
    if (ctx.Done()) return Ok();
    std::vector<Message> batch;
    {
      Impl::Lease conn(*impl_);
      auto q = conn->Prepare(std::string("SELECT ") + kMessageColumns +
                             " FROM messages WHERE ticket_id = ?1 AND (created_at_ms, id) > (?2, ?3)" +
                             kMessageOrder + " LIMIT ?4");
      if (!q) return q.error();
      q->Bind(1, ticketID).Bind(2, after_ms).Bind(3, after_id).Bind(4, kReplayBatch);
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

Result<TicketList> SqliteDAL::GetTicketPage(const Context& ctx, const std::string& state, const std::string& srch,
                                            std::int64_t limit, std::int64_t skip) {
  if (ctx.Done()) return Canceled();
  auto page = MongoPage(limit, skip);
  if (!page) return page.error();
  std::string where;
  std::vector<std::string> args;
  auto add = [&](const std::string& condition, std::string arg) {
    args.push_back(std::move(arg));
    where += (where.empty() ? " WHERE " : " AND ") + condition + std::to_string(args.size());
  };
  if (!state.empty()) add("state = ?", state);
  if (!srch.empty()) {
    std::optional<std::string> match = sqlite::MatchExpression(srch);
    if (!match) return TicketList{};
    add("seq IN (SELECT rowid FROM tickets_search WHERE tickets_search MATCH ?", std::move(*match));
    where += ")";
  }
  return impl_->ListTickets(srch.empty() ? "tickets" : "tickets INDEXED BY tickets_search_keys", where, args,
                            kStaffOrder, *page);
}

Result<std::optional<std::vector<Message>>> SqliteDAL::GetMessagesPage(const Context& ctx, const std::string& search,
                                                                       const std::string& ticketID,
                                                                       std::int64_t limit, std::int64_t offset) {
  if (ctx.Done()) return Canceled();
  auto page = MongoPage(limit, offset);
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
    args.push_back(std::move(*match));
    where += std::string(where.empty() ? " WHERE " : " AND ") +
             "seq IN (SELECT rowid FROM messages_search WHERE messages_search MATCH ?" + std::to_string(args.size()) +
             ")";
  }
  const int n = static_cast<int>(args.size());
  const std::string source = search.empty() ? "messages" : "messages INDEXED BY messages_search_keys";
  Impl::Lease conn(*impl_);
  auto q = conn->Prepare(std::string("SELECT ") + kMessageColumns + " FROM messages WHERE seq IN (SELECT seq FROM " +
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
  Impl::Lease conn(*impl_);
  // A ticket's top files are a copy of one of its messages' files.
  auto q = conn->Prepare("SELECT DISTINCT f.value FROM messages, json_each(messages.files) AS f");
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
  Impl::Lease conn(*impl_);
  Impl::ReadTxn txn(*conn);
  if (!txn.status()) return txn.status().error();
  Additional out;
  {
    auto q = conn->Prepare("SELECT identities FROM identity_users WHERE id = ?1");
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
      WriteDiagnostic(name + " " + value);
      if (name == "email") out.Email = value;
    }
  }
  auto q = conn->Prepare("SELECT display_id FROM profiles WHERE id = ?1");
  if (!q) return q.error();
  q->Bind(1, id);
  auto step = q->Step();
  if (!step) return step.error();
  if (!*step) return NotFoundError();
  out.Uid = q->IsNull(0) ? 0 : q->Int(0);
  return out;
}

}  // namespace tovane::dal
