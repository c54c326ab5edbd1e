#include "embedded/search_index.hpp"

#include <pthread.h>

#include <chrono>
#include <filesystem>

#include "core/clock.hpp"
#include "core/lines.hpp"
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
  const char* size;  // the field that makes most of a document's size
};
// Idle time after which the index merges its segments, and the pages one
// merge step writes at most (about 10 ms of work).
constexpr std::chrono::milliseconds kIdleBeforeMerge{200};
constexpr int kMergePages = 64;

constexpr Source kSources[] = {
    {"tickets_search", "tickets",
     "tovane_search_doc('ttttttttttjtt', id, user_id, session_id, answerer_id, state, top_id, top_ticket_id, "
     "top_user_id, top_session_id, top_message, top_files, top_request_screenshot, title)",
     "top_message"},
    {"messages_search", "messages",
     "tovane_search_doc('tttttjt', id, ticket_id, user_id, session_id, message, files, request_screenshot)", "message"},
};

constexpr const char* kSearchSchema = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS tickets_search USING fts5(doc, tokenize = 'tovane_russian');
CREATE VIRTUAL TABLE IF NOT EXISTS messages_search USING fts5(doc, tokenize = 'tovane_russian');
CREATE TABLE IF NOT EXISTS index_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation TEXT NOT NULL,  -- the database's generation this index was built for
  upto INTEGER NOT NULL      -- queue position indexed last
);
INSERT OR IGNORE INTO index_state(id, generation, upto) VALUES(1, '', 0);
)sql";

Result<std::int64_t> One(Connection& c, const std::string& sql) {
  auto q = c.Prepare(sql);
  if (!q) return q.error();
  auto row = q->Step();
  if (!row) return row.error();
  return *row ? q->Int(0) : std::int64_t{0};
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
  co.durable = options.durable;  // an indexed position must not outlive the entries it removed
  co.cache_kib = options.cache_kib;
  co.attach = {{"store", options.database_path}};
  auto conn = Connection::Open(SearchFilePath(options.database_path), co);
  if (!conn) return conn.error();
  if (Status st = (*conn)->Exec(kSearchSchema); !st) return st.error();
  auto built_for = OneText(**conn, "SELECT generation FROM index_state");
  if (!built_for) return built_for.error();
  index->conn_ = std::move(*conn);
  if (*built_for != index->generation_) {
    if (Status st = index->Rebuild(writer); !st) return st.error();
  }
  Connection& search = *index->conn_;
  auto upto = One(search, "SELECT upto FROM index_state");
  if (!upto) return upto.error();
  auto queued = One(writer, "SELECT coalesce(max(id), 0) FROM search_pending");
  if (!queued) return queued.error();
  auto bytes = One(writer, "SELECT coalesce(sum(bytes), 0) FROM search_pending WHERE id > " + std::to_string(*upto));
  if (!bytes) return bytes.error();
  index->indexed_ = *upto;
  index->queued_ = std::max(*queued, *upto);
  index->backlog_bytes_ = *bytes;
  return index;
}

// In three steps, each durable before the next: the search file empty, the
// queue holding every record, the search file marked as built for this
// generation. A crash between them leaves the mark missing, and the next
// start does it all again.
Status SearchIndex::Rebuild(Connection& writer) {
  if (Status st = conn_->Exec("BEGIN IMMEDIATE; DROP TABLE tickets_search; DROP TABLE messages_search;"
                              "UPDATE index_state SET upto = 0;");
      !st) {
    return st;
  }
  if (Status st = conn_->Exec(kSearchSchema); !st) return st;
  if (Status st = conn_->Exec("COMMIT"); !st) return st;
  std::string queue = "BEGIN IMMEDIATE; DELETE FROM search_pending;";
  for (const Source& s : kSources) {
    queue += std::string("INSERT INTO search_pending(tbl, doc_rowid, replaces, bytes) SELECT '") + s.table +
             "', seq, 1, length(CAST(" + s.size + " AS BLOB)) FROM " + s.records + " ORDER BY seq;";
  }
  queue += "COMMIT;";
  if (Status st = writer.Exec(queue.c_str()); !st) {
    (void)writer.Exec("ROLLBACK");
    return st;
  }
  auto q = conn_->Prepare("UPDATE index_state SET generation = ?1");
  if (!q) return q.error();
  q->Bind(1, generation_);
  return q->Run();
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

void SearchIndex::Queued(std::int64_t last, std::int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    queued_ = std::max(queued_, last);
    backlog_bytes_ += bytes;
  }
  cv_.notify_one();
}

Status SearchIndex::WaitIndexed(const Context& ctx) {
  std::unique_lock lock(mu_);
  const std::int64_t target = queued_;
  if (indexed_ >= target) return Ok();
  auto timer = metrics::Timer("tovane_store_op_seconds", {{"op", "index_wait"}});
  const auto limit = Clock::System().Steady() + options_.wait_limit;
  while (indexed_ < target && !stopping_ && thread_.joinable()) {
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
  return indexed_;
}

void SearchIndex::SetRunProbe(std::function<void()> probe) {
  std::lock_guard lock(mu_);
  probe_ = std::move(probe);
}

// Each index run adds segments to the full-text tables, and a search reads
// every segment of its terms. Once the index has had nothing to do for a
// while it merges them, a bounded step at a time so that new work waits for
// one step at most, until nothing is left to merge.
bool SearchIndex::MergeStep() {
  bool merged = false;
  for (const Source& src : kSources) {
    const std::string t = src.table;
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
    std::int64_t from = 0, queued = 0;
    {
      std::unique_lock lock(mu_);
      auto work = [&] { return stopping_ || queued_ > indexed_; };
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
    Result<std::pair<std::int64_t, std::int64_t>> run = IndexRun(from, queued);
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
    {
      std::lock_guard lock(mu_);
      indexed_ = std::max(indexed_, run->first);
      backlog_bytes_ = std::max<std::int64_t>(0, backlog_bytes_ - run->second);
      ++runs_;
    }
    done_cv_.notify_all();
  }
}

Result<std::pair<std::int64_t, std::int64_t>> SearchIndex::IndexRun(std::int64_t from, std::int64_t queued) {
  DeferredTransaction tx(*conn_);
  if (Status st = tx.Begin(); !st) return st.error();
  // The search file's write lock first, then the position it records: a
  // process of its own on the same files (an admin command beside the
  // server) may have indexed further, and nothing is indexed twice.
  if (Status st = conn_->Exec("UPDATE index_state SET upto = upto"); !st) return st.error();
  {
    auto recorded = One(*conn_, "SELECT upto FROM index_state");
    if (!recorded) return recorded.error();
    from = std::max(from, *recorded);
  }
  std::int64_t upto = from, bytes = 0;
  {
    auto q = conn_->Prepare("SELECT id, bytes FROM store.search_pending WHERE id > ?1 ORDER BY id LIMIT ?2");
    if (!q) return q.error();
    q->Bind(1, from).Bind(2, static_cast<std::int64_t>(options_.max_run_documents));
    for (;;) {
      auto row = q->Step();
      if (!row) return row.error();
      if (!*row) break;
      if (upto > from && bytes + q->Int(1) > options_.max_run_bytes) break;
      upto = q->Int(0);
      bytes += q->Int(1);
    }
  }
  if (upto == from) {
    // Nothing past `from`: what was queued before the run began is indexed
    // or was taken off the queue (a rebuild queues it again).
    return std::pair{std::max(from, queued), std::int64_t{0}};
  }
  for (const Source& src : kSources) {
    const std::string t = src.table;
    const std::string rows =
        "(SELECT doc_rowid FROM store.search_pending WHERE id > ?1 AND id <= ?2 AND tbl = '" + t + "'";
    auto del = conn_->Prepare("DELETE FROM main." + t + " WHERE rowid IN " + rows + " AND replaces = 1)");
    if (!del) return del.error();
    del->Bind(1, from).Bind(2, upto);
    if (Status st = del->Run(); !st) return st.error();
    // One statement per table: FTS5 writes a new segment at every statement,
    // so a statement per document would cost more than the documents. A row
    // queued several times is indexed once, as its record is now.
    auto ins = conn_->Prepare("INSERT INTO main." + t + "(rowid, doc) SELECT seq, " + src.document + " FROM store." +
                              src.records + " WHERE seq IN " + rows + ")");
    if (!ins) return ins.error();
    ins->Bind(1, from).Bind(2, upto);
    if (Status st = ins->Run(); !st) return st.error();
  }
  {
    auto q = conn_->Prepare("UPDATE index_state SET upto = ?1");
    if (!q) return q.error();
    q->Bind(1, upto);
    if (Status st = q->Run(); !st) return st.error();
  }
  std::function<void()> probe;
  {
    std::lock_guard lock(mu_);
    probe = probe_;
  }
  if (probe) probe();
  if (Status st = tx.Commit(); !st) return st.error();
  return std::pair{upto, bytes};
}

}  // namespace tovane::embedded
