#include "embedded/search_index.hpp"

#include <pthread.h>

#include <chrono>
#include <filesystem>

#include "core/clock.hpp"
#include "core/lines.hpp"
#include "embedded/file_sync.hpp"
#include "metrics/metrics.hpp"

namespace tovane::embedded {

namespace {

// The full-text tables of the search file (every queue entry names one),
// the table of their records and the SQL of a record's document: its text
// fields in order ('t' a text, 'j' a JSON array of texts), as the store
// describes its records.
struct Source {
  const char* table;
  const char* records;
  const char* document;
};
// Idle time after which the index merges its segments, and the pages one
// merge step writes at most (about 10 ms of work).
constexpr std::chrono::milliseconds kIdleBeforeMerge{200};
constexpr int kMergePages = 64;

constexpr Source kSources[] = {
    {"tickets_search", "tickets",
     "tovane_search_doc('ttttttttttjtt', id, user_id, session_id, answerer_id, state, top_id, top_ticket_id, "
     "top_user_id, top_session_id, top_message, top_files, top_request_screenshot, title)"},
    {"messages_search", "messages",
     "tovane_search_doc('tttttjt', id, ticket_id, user_id, session_id, message, files, request_screenshot)"},
};

// The pairs and triples of adjacent words of the tickets' documents
// (tickets_pairs, search_tokenizer.hpp) hold no text of their own: a row is removed with
// the document tickets_search holds for it.
constexpr const char* kPairsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS tickets_pairs USING fts5(doc, content = '', tokenize = "
    "'tovane_russian_pairs');";

constexpr const char* kSearchSchema = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS tickets_search USING fts5(doc, tokenize = 'tovane_russian');
CREATE VIRTUAL TABLE IF NOT EXISTS messages_search USING fts5(doc, tokenize = 'tovane_russian');
CREATE TABLE IF NOT EXISTS index_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation TEXT NOT NULL,               -- the database's generation this index was built for
  upto INTEGER NOT NULL,                  -- queue position indexed last
  tickets_upto INTEGER NOT NULL DEFAULT 0,  -- every ticket up to this seq is indexed
  messages_upto INTEGER NOT NULL DEFAULT 0, -- every message up to this seq is indexed
  pairs_upto INTEGER NOT NULL DEFAULT 0,  -- tickets_pairs holds tickets_search's documents up to this seq
  pairs_for TEXT NOT NULL DEFAULT ''      -- the database's search_state 'pairs' they were built for
);
INSERT OR IGNORE INTO index_state(id, generation, upto) VALUES(1, '', 0);
)sql";

// Search files of the builds before the pairs: the pairs are built from
// the documents already indexed (BackfillPairs).
constexpr const char* kMarksOfPairs =
    "ALTER TABLE index_state ADD COLUMN pairs_upto INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE index_state ADD COLUMN pairs_for TEXT NOT NULL DEFAULT '';";

// Search files of the builds that queued every record have no marks of row
// numbers. Their records up to the ones the database recorded when it
// stopped queueing new records (schema step 8) are indexed or queued.
constexpr const char* kMarksOfQueueingFiles =
    "ALTER TABLE index_state ADD COLUMN tickets_upto INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE index_state ADD COLUMN messages_upto INTEGER NOT NULL DEFAULT 0;"
    "UPDATE index_state SET "
    "tickets_upto = coalesce((SELECT CAST(value AS INTEGER) FROM store.search_state WHERE key = 'tickets_from'), "
    "(SELECT coalesce(max(seq), 0) FROM store.tickets)), "
    "messages_upto = coalesce((SELECT CAST(value AS INTEGER) FROM store.search_state WHERE key = 'messages_from'), "
    "(SELECT coalesce(max(seq), 0) FROM store.messages));";

// The records a run indexes, bound as ?1-?2 (queue positions), ?3-?4
// (ticket row numbers) and ?5-?6 (message row numbers), each after the first
// up to the second. A record above the run's new rows waits for the run that
// reaches it, which indexes it as it is then.
//
// Tickets the index may hold already (up to the mark): queued ones, and
// those whose top message is one of the run's new messages.
constexpr const char* kTicketsReplaced =
    "SELECT doc_rowid FROM store.search_pending WHERE id > ?1 AND id <= ?2 AND tbl = 'tickets_search' AND "
    "doc_rowid <= ?3 UNION SELECT t.seq FROM store.messages AS m JOIN store.tickets AS t ON t.id = m.ticket_id "
    "WHERE m.seq > ?5 AND m.seq <= ?6 AND t.top_id = m.id AND t.seq <= ?3";
constexpr const char* kMessagesReplaced =
    "SELECT doc_rowid FROM store.search_pending WHERE id > ?1 AND id <= ?2 AND tbl = 'messages_search' AND "
    "doc_rowid <= ?5";

Result<std::int64_t> One(Connection& c, const std::string& sql) {
  auto q = c.Prepare(sql);
  if (!q) return q.error();
  auto row = q->Step();
  if (!row) return row.error();
  return *row ? q->Int(0) : std::int64_t{0};
}

Result<SearchMarks> Marks(Connection& c, std::int64_t* pairs = nullptr) {
  auto q = c.Prepare("SELECT tickets_upto, messages_upto, upto, pairs_upto FROM index_state");
  if (!q) return q.error();
  auto row = q->Step();
  if (!row) return row.error();
  if (!*row) return SearchMarks{};
  if (pairs) *pairs = q->Int(3);
  return SearchMarks{q->Int(0), q->Int(1), q->Int(2)};
}

Result<std::string> OneText(Connection& c, const std::string& sql) {
  auto q = c.Prepare(sql);
  if (!q) return q.error();
  auto row = q->Step();
  if (!row) return row.error();
  return *row ? q->Text(0) : std::string();
}

// A transaction that takes the lock of the files it writes only (BEGIN
// IMMEDIATE would take the attached database's write lock too).
class DeferredTransaction {
 public:
  explicit DeferredTransaction(Connection& c) : c_(c) {}
  ~DeferredTransaction() {
    if (open_) (void)c_.Exec("ROLLBACK");
  }
  Status Begin() {
    if (Status st = c_.Exec("BEGIN"); !st) return st;
    open_ = true;
    return Ok();
  }
  Status Commit() {
    if (Status st = c_.Exec("COMMIT"); !st) return st;
    open_ = false;
    return Ok();
  }

 private:
  Connection& c_;
  bool open_ = false;
};

}  // namespace

std::int64_t* SearchMarks::RowsOf(std::string_view table) {
  if (table == "tickets_search") return &tickets;
  if (table == "messages_search") return &messages;
  return nullptr;
}

std::string SearchFilePath(const std::string& database_path) {
  std::filesystem::path p(database_path);
  std::string name = p.stem().string() + "-search" + p.extension().string();
  return (p.parent_path() / name).string();
}

Result<std::unique_ptr<SearchIndex>> SearchIndex::Open(const Options& options, Connection& writer) {
  std::unique_ptr<SearchIndex> index(new SearchIndex(options));
  auto generation = OneText(writer, "SELECT value FROM search_state WHERE key = 'generation'");
  if (!generation) return generation.error();
  index->generation_ = *generation;

  Connection::Options co;
  // The search file's commits do not wait for the disk: a crash of the
  // machine may take its last runs, which the marks they took with them
  // redo. The queue position the writer removes entries up to is flushed
  // first (IndexedPosition).
  co.durable = false;
  co.cache_kib = options.cache_kib;
  co.attach = {{"store", options.database_path}};
  auto conn = Connection::Open(SearchFilePath(options.database_path), co);
  if (!conn) return conn.error();
  if (Status st = (*conn)->Exec(kSearchSchema); !st) return st.error();
  if (Status st = (*conn)->Exec(kPairsTable); !st) return st.error();
  auto built_for = OneText(**conn, "SELECT generation FROM index_state");
  if (!built_for) return built_for.error();
  auto has_marks = One(**conn, "SELECT count(*) FROM pragma_table_info('index_state') WHERE name = 'messages_upto'");
  if (!has_marks) return has_marks.error();
  if (*has_marks == 0) {
    const std::string marks = std::string("BEGIN IMMEDIATE;") + kMarksOfQueueingFiles + "COMMIT;";
    if (Status st = (*conn)->Exec(marks.c_str()); !st) {
      (void)(*conn)->Exec("ROLLBACK");
      return st.error();
    }
  }
  auto has_pairs = One(**conn, "SELECT count(*) FROM pragma_table_info('index_state') WHERE name = 'pairs_for'");
  if (!has_pairs) return has_pairs.error();
  if (*has_pairs == 0) {
    const std::string marks = std::string("BEGIN IMMEDIATE;") + kMarksOfPairs + "COMMIT;";
    if (Status st = (*conn)->Exec(marks.c_str()); !st) {
      (void)(*conn)->Exec("ROLLBACK");
      return st.error();
    }
  }
  index->conn_ = std::move(*conn);
  if (options.durable) {
    // The connection has opened the file's log.
    auto sync = FileSyncer(SearchFilePath(options.database_path) + "-wal");
    if (!sync) return sync.error();
    index->sync_log_ = std::move(*sync);
  }
  if (*built_for != index->generation_) {
    if (Status st = index->Rebuild(writer); !st) return st.error();
  }
  {
    auto wanted = OneText(writer, "SELECT value FROM search_state WHERE key = 'pairs'");
    if (!wanted) return wanted.error();
    auto pairs_for = OneText(*index->conn_, "SELECT pairs_for FROM index_state");
    if (!pairs_for) return pairs_for.error();
    if (*pairs_for != *wanted) {
      if (Status st = index->ResetPairs(*wanted); !st) return st.error();
    }
  }
  std::int64_t pairs = 0;
  auto indexed = Marks(*index->conn_, &pairs);
  if (!indexed) return indexed.error();
  index->pairs_behind_ = pairs < indexed->tickets;
  SearchMarks last;
  for (auto [part, sql] : {std::pair{&last.tickets, "SELECT coalesce(max(seq), 0) FROM tickets"},
                           std::pair{&last.messages, "SELECT coalesce(max(seq), 0) FROM messages"},
                           std::pair{&last.queue, "SELECT coalesce(max(id), 0) FROM search_pending"}}) {
    auto n = One(writer, sql);
    if (!n) return n.error();
    *part = *n;
  }
  // The backlog left by the last process, about as its writes counted it.
  auto bytes = One(writer, "SELECT (SELECT coalesce(sum(bytes), 0) FROM search_pending WHERE id > " +
                               std::to_string(indexed->queue) +
                               ") + (SELECT coalesce(sum(length(CAST(top_message AS BLOB)) + length(CAST(title AS "
                               "BLOB))), 0) FROM tickets WHERE seq > " +
                               std::to_string(indexed->tickets) +
                               ") + (SELECT coalesce(2 * sum(length(CAST(message AS BLOB))), 0) FROM messages WHERE "
                               "seq > " +
                               std::to_string(indexed->messages) + ")");
  if (!bytes) return bytes.error();
  index->indexed_ = *indexed;
  index->synced_queue_ = indexed->queue;
  index->queued_ = last.Max(*indexed);
  index->backlog_bytes_ = *bytes;
  if (*bytes > 0) index->pending_.push_back({index->queued_, *bytes});
  return index;
}

// In three steps: the search file empty with its marks at zero (every record
// is above them), the queue empty (its entries name records indexed anyway),
// the search file marked as built for this generation. The search file's log
// keeps its commits in order, so the mark is never on disk without the empty
// index before it; a crash between them leaves the mark missing, and the
// next start does it all again.
Status SearchIndex::Rebuild(Connection& writer) {
  if (Status st = conn_->Exec("BEGIN IMMEDIATE; DROP TABLE tickets_search; DROP TABLE messages_search;"
                              "DROP TABLE IF EXISTS tickets_pairs;"
                              "UPDATE index_state SET upto = 0, tickets_upto = 0, messages_upto = 0, pairs_upto = 0;");
      !st) {
    (void)conn_->Exec("ROLLBACK");
    return st;
  }
  for (const char* sql : {kSearchSchema, kPairsTable}) {
    if (Status st = conn_->Exec(sql); !st) {
      (void)conn_->Exec("ROLLBACK");
      return st;
    }
  }
  if (Status st = conn_->Exec("COMMIT"); !st) return st;
  if (Status st = writer.Exec("DELETE FROM search_pending"); !st) return st;
  auto q = conn_->Prepare("UPDATE index_state SET generation = ?1");
  if (!q) return q.error();
  q->Bind(1, generation_);
  return q->Run();
}

// The pairs emptied, to be built again from the documents indexed; `built_for`
// names the database's pairs they will hold (schema step 10 writes it, step
// 11 a new one for the triples, and a file that went back a version gets a
// new one when it comes forward again: the older build changed documents
// without their pairs).
Status SearchIndex::ResetPairs(const std::string& built_for) {
  if (Status st = conn_->Exec("BEGIN IMMEDIATE; DROP TABLE IF EXISTS tickets_pairs;"); !st) {
    (void)conn_->Exec("ROLLBACK");
    return st;
  }
  if (Status st = conn_->Exec(kPairsTable); !st) {
    (void)conn_->Exec("ROLLBACK");
    return st;
  }
  auto q = conn_->Prepare("UPDATE index_state SET pairs_upto = 0, pairs_for = ?1");
  if (!q) {
    (void)conn_->Exec("ROLLBACK");
    return q.error();
  }
  q->Bind(1, built_for);
  if (Status st = q->Run(); !st) {
    (void)conn_->Exec("ROLLBACK");
    return st;
  }
  return conn_->Exec("COMMIT");
}

SearchIndex::~SearchIndex() { Stop(); }

void SearchIndex::Start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sqlite-index");
    Loop();
  });
}

void SearchIndex::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  done_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SearchIndex::Queued(const SearchMarks& last, std::int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    queued_ = queued_.Max(last);
    if (bytes > 0) {
      backlog_bytes_ += bytes;
      pending_.push_back({queued_, bytes});
      ReachedLocked();  // an index already there (none else takes it off)
    }
  }
  cv_.notify_one();
}

void SearchIndex::ReachedLocked() {
  while (!pending_.empty() && !indexed_.Behind(pending_.front().upto)) {
    backlog_bytes_ -= pending_.front().bytes;
    pending_.pop_front();
  }
}

Status SearchIndex::WaitIndexed(const Context& ctx) {
  std::unique_lock lock(mu_);
  const SearchMarks target = queued_;
  if (!indexed_.Behind(target)) return Ok();
  auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "index_wait"}});
  const auto limit = Clock::System().Steady() + options_.wait_limit;
  while (indexed_.Behind(target) && !stopping_ && thread_.joinable()) {
    if (ctx.Done()) return ContextError(ctx);
    if (Clock::System().Steady() >= limit) {
      return Error(ErrorKind::kUnavailable, "sqlite: the search index is behind the acknowledged writes");
    }
    done_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return Ok();
}

Result<SearchIndex::Room> SearchIndex::AwaitRoom(const Context& ctx, std::int64_t bytes) {
  const std::int64_t room = bytes >= options_.large_write_bytes ? options_.large_write_room : options_.any_write_room;
  std::unique_lock lock(mu_);
  // A write is let in while the queue and the writes let in before it are
  // within the room (however large it is itself).
  if (backlog_bytes_ + admitted_bytes_ > room) {
    auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "index_backlog_wait"}});
    while (backlog_bytes_ + admitted_bytes_ > room && !stopping_ && thread_.joinable()) {
      if (ctx.Done()) return ContextError(ctx);
      done_cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  admitted_bytes_ += bytes;
  return Room(this, bytes);
}

std::optional<SearchIndex::Room> SearchIndex::TryRoom(std::int64_t bytes) {
  const std::int64_t room = bytes >= options_.large_write_bytes ? options_.large_write_room : options_.any_write_room;
  std::lock_guard lock(mu_);
  if (backlog_bytes_ + admitted_bytes_ > room && !stopping_ && thread_.joinable()) return std::nullopt;
  admitted_bytes_ += bytes;
  return Room(this, bytes);
}

SearchIndex::Room::~Room() {
  if (!index_) return;
  {
    std::lock_guard lock(index_->mu_);
    index_->admitted_bytes_ -= bytes_;
  }
  index_->done_cv_.notify_all();
}

SearchBacklog SearchIndex::Backlog() const {
  std::lock_guard lock(mu_);
  return SearchBacklog{queued_, indexed_, backlog_bytes_, runs_};
}

std::int64_t SearchIndex::IndexedPosition() const {
  std::lock_guard lock(mu_);
  return synced_queue_;
}

void SearchIndex::SetRunProbe(std::function<void()> probe) {
  std::lock_guard lock(mu_);
  probe_ = std::move(probe);
}

void SearchIndex::RunProbe() {
  std::function<void()> probe;
  {
    std::lock_guard lock(mu_);
    probe = probe_;
  }
  if (probe) probe();
}

// Each index run adds segments to the full-text tables, and a search reads
// every segment of its terms. Once the index has had nothing to do for a
// while it merges them, a bounded step at a time so that new work waits for
// one step at most, until nothing is left to merge.
bool SearchIndex::MergeStep() {
  bool merged = false;
  for (const std::string t : {"tickets_search", "messages_search", "tickets_pairs"}) {
    const std::int64_t before = conn_->TotalChanges();
    const std::string sql =
        "INSERT INTO main." + t + "(" + t + ", rank) VALUES('merge', -" + std::to_string(kMergePages) + ")";
    if (Status st = conn_->Exec(sql.c_str()); !st) return false;
    // Two changes or more: the step merged something.
    if (conn_->TotalChanges() - before >= 2) merged = true;
  }
  return merged;
}

void SearchIndex::Loop() {
  bool failing = false;
  bool merged = true;  // nothing indexed since the segments were merged
  for (;;) {
    SearchMarks from, queued;
    {
      std::unique_lock lock(mu_);
      auto work = [&] { return stopping_ || indexed_.Behind(queued_); };
      if (pairs_behind_ && !work()) {
        // Idle: the pairs of the documents indexed before they were kept.
        lock.unlock();
        if (!BackfillStep()) {
          std::unique_lock retry(mu_);
          cv_.wait_for(retry, std::chrono::milliseconds(200), [&] { return stopping_; });
        }
        merged = false;
        continue;
      }
      if (merged) {
        cv_.wait(lock, work);
      } else if (!cv_.wait_for(lock, kIdleBeforeMerge, work)) {
        lock.unlock();
        merged = !MergeStep();
        continue;
      }
      if (stopping_) return;
      from = indexed_;
      queued = queued_;
    }
    Result<std::pair<SearchMarks, std::int64_t>> run = IndexRun(from, queued);
    if (!run) {
      // A failed run (a full disk) is tried again a little later; the first
      // failure after a success is reported.
      if (!failing) lines::Write("sqlite: indexing for search failed (retried): " + run.error().message);
      failing = true;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopping_; });
      continue;
    }
    failing = false;
    merged = false;
    // One step of the pairs after each run: a busy index builds them too.
    if (pairs_behind_) (void)BackfillStep();
    std::int64_t synced_queue = 0;
    {
      std::lock_guard lock(mu_);
      indexed_ = indexed_.Max(run->first);
      ReachedLocked();
      ++runs_;
      synced_queue = synced_queue_;
    }
    done_cv_.notify_all();
    // The writer may remove the entries indexed once the run is on disk: a
    // run that moved the queue position is flushed (a failed flush is
    // tried again after the next run).
    if (run->first.queue > synced_queue && (!sync_log_ || sync_log_())) {
      std::lock_guard lock(mu_);
      synced_queue_ = std::max(synced_queue_, run->first.queue);
    }
  }
}

// The pairs of the next documents tickets_search holds above the pairs'
// mark, a bounded run of them in one transaction, read from the documents
// themselves (the records may have moved on since: their queued changes
// replace the pairs with the document). True: a step was taken or none was
// left to take (pairs_behind_ then false).
bool SearchIndex::BackfillStep() {
  auto step = [&]() -> Result<bool> {
    DeferredTransaction tx(*conn_);
    if (Status st = tx.Begin(); !st) return st.error();
    if (Status st = conn_->Exec("UPDATE index_state SET upto = upto"); !st) return st.error();
    std::int64_t pairs = 0;
    auto marks = Marks(*conn_, &pairs);
    if (!marks) return marks.error();
    if (pairs >= marks->tickets) return false;
    // The last document of the step: the bounded run's last, or the mark.
    std::int64_t last = marks->tickets;
    {
      auto q = conn_->Prepare(
          "SELECT rowid FROM main.tickets_search WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid LIMIT 1 OFFSET ?3");
      if (!q) return q.error();
      q->Bind(1, pairs).Bind(2, marks->tickets).Bind(3, std::int64_t{options_.max_run_documents - 1});
      auto row = q->Step();
      if (!row) return row.error();
      if (*row) last = q->Int(0);
    }
    {
      auto q = conn_->Prepare(
          "INSERT INTO main.tickets_pairs(rowid, doc) SELECT rowid, doc FROM main.tickets_search WHERE rowid > ?1 AND "
          "rowid <= ?2");
      if (!q) return q.error();
      q->Bind(1, pairs).Bind(2, last);
      if (Status st = q->Run(); !st) return st.error();
    }
    {
      auto q = conn_->Prepare("UPDATE index_state SET pairs_upto = ?1");
      if (!q) return q.error();
      q->Bind(1, last);
      if (Status st = q->Run(); !st) return st.error();
    }
    RunProbe();
    if (Status st = tx.Commit(); !st) return st.error();
    return last < marks->tickets;
  };
  auto more = step();
  if (!more) {
    // Tried again a little later; the first failure after a success is
    // reported.
    if (!backfill_failing_) {
      lines::Write("sqlite: building the word pairs of the search index failed (retried): " + more.error().message);
    }
    backfill_failing_ = true;
    return false;
  }
  backfill_failing_ = false;
  pairs_behind_ = *more;
  return true;
}

Result<std::pair<SearchMarks, std::int64_t>> SearchIndex::IndexRun(SearchMarks from, SearchMarks queued) {
  DeferredTransaction tx(*conn_);
  if (Status st = tx.Begin(); !st) return st.error();
  // The search file's write lock first, then the marks it records: a
  // process of its own on the same files (an admin command beside the
  // server) may have indexed further, and nothing is indexed twice.
  if (Status st = conn_->Exec("UPDATE index_state SET upto = upto"); !st) return st.error();
  std::int64_t pairs = 0;  // tickets_pairs holds the documents up to this seq
  {
    auto recorded = Marks(*conn_, &pairs);
    if (!recorded) return recorded.error();
    from = from.Max(*recorded);
  }
  // The run's share of the queue, then of the new tickets and messages,
  // within one budget of documents and bytes (at least one document).
  SearchMarks upto = from;
  std::int64_t bytes = 0, documents = 0;
  auto take = [&](const char* sql, std::int64_t after, std::int64_t last, std::int64_t& mark) -> Status {
    const std::int64_t room = options_.max_run_documents - documents;
    if (room <= 0 || last <= after) return Ok();
    auto q = conn_->Prepare(sql);
    if (!q) return q.error();
    q->Bind(1, after).Bind(2, room).Bind(3, last);
    for (;;) {
      auto row = q->Step();
      if (!row) return row.error();
      if (!*row) break;
      if (documents > 0 && bytes + q->Int(1) > options_.max_run_bytes) {
        documents = options_.max_run_documents;  // the budget is spent
        break;
      }
      mark = q->Int(0);
      bytes += q->Int(1);
      ++documents;
    }
    return Ok();
  };
  // Up to what the writer reported (`queued`): its records are on disk.
  if (Status st = take("SELECT id, bytes FROM store.search_pending WHERE id > ?1 AND id <= ?3 ORDER BY id LIMIT ?2",
                       from.queue, queued.queue, upto.queue);
      !st) {
    return st.error();
  }
  if (Status st = take("SELECT seq, length(CAST(top_message AS BLOB)) + length(CAST(title AS BLOB)) FROM "
                       "store.tickets WHERE seq > ?1 AND seq <= ?3 ORDER BY seq LIMIT ?2",
                       from.tickets, queued.tickets, upto.tickets);
      !st) {
    return st.error();
  }
  if (Status st = take("SELECT seq, 2 * length(CAST(message AS BLOB)) FROM store.messages WHERE seq > ?1 AND seq <= "
                       "?3 ORDER BY seq LIMIT ?2",
                       from.messages, queued.messages, upto.messages);
      !st) {
    return st.error();
  }
  if (upto == from) {
    // Nothing past `from`: what was written before the run began is indexed
    // or was taken off the queue (a rebuild empties it).
    return std::pair{from.Max(queued), std::int64_t{0}};
  }
  // Pairs that have reached the tickets' mark keep up with it; otherwise
  // BackfillStep builds them up to it and they keep the documents below
  // their own mark in step meanwhile.
  const std::int64_t pairs_upto = pairs >= from.tickets ? upto.tickets : pairs;
  auto run = [&](const std::string& sql, std::int64_t pairs_mark = 0) -> Status {
    auto q = conn_->Prepare(sql);
    if (!q) return q.error();
    q->Bind(1, from.queue).Bind(2, upto.queue).Bind(3, from.tickets).Bind(4, upto.tickets);
    q->Bind(5, from.messages).Bind(6, upto.messages).Bind(7, pairs_mark);
    return q->Run();
  };
  // One statement per table and step: FTS5 writes a new segment at every
  // statement, so a statement per document would cost more than the
  // documents. A record named several times is indexed once, as it is now.
  for (const Source& src : kSources) {
    const std::string t = src.table;
    const bool tickets = t == "tickets_search";
    const std::string replaced = tickets ? kTicketsReplaced : kMessagesReplaced;
    const std::string added = tickets ? "SELECT seq FROM store.tickets WHERE seq > ?3 AND seq <= ?4"
                                      : "SELECT seq FROM store.messages WHERE seq > ?5 AND seq <= ?6";
    // A ticket's pairs go with the document they were made of, before it
    // is replaced, and come again of the new one.
    if (tickets) {
      if (Status st = run("INSERT INTO main.tickets_pairs(tickets_pairs, rowid, doc) SELECT 'delete', rowid, doc FROM "
                          "main.tickets_search WHERE rowid IN (" +
                              replaced + ") AND rowid <= ?7",
                          pairs);
          !st) {
        return st.error();
      }
    }
    if (Status st = run("DELETE FROM main." + t + " WHERE rowid IN (" + replaced + ")"); !st) return st.error();
    if (Status st = run("INSERT INTO main." + t + "(rowid, doc) SELECT seq, " + src.document + " FROM store." +
                        src.records + " WHERE seq IN (" + replaced + " UNION ALL " + added + ")");
        !st) {
      return st.error();
    }
    if (tickets) {
      if (Status st = run("INSERT INTO main.tickets_pairs(rowid, doc) SELECT rowid, doc FROM main.tickets_search "
                          "WHERE rowid IN (" +
                              replaced + " UNION ALL " + added + ") AND rowid <= ?7",
                          pairs_upto);
          !st) {
        return st.error();
      }
    }
  }
  {
    auto q = conn_->Prepare(
        "UPDATE index_state SET upto = ?1, tickets_upto = ?2, messages_upto = ?3, pairs_upto = max(pairs_upto, ?4)");
    if (!q) return q.error();
    q->Bind(1, upto.queue).Bind(2, upto.tickets).Bind(3, upto.messages).Bind(4, pairs_upto);
    if (Status st = q->Run(); !st) return st.error();
  }
  RunProbe();
  if (Status st = tx.Commit(); !st) return st.error();
  return std::pair{upto, bytes};
}

}  // namespace tovane::embedded
