#include "embedded/group_writer.hpp"

#include "metrics/metrics.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <bit>
#include <chrono>

namespace tovane::embedded {

namespace {

// Log pages, as multiples of Options::checkpoint_pages, at which the writer
// copies the log itself.
constexpr int kHardLimitFactor = 20;
// The shortest time between two checkpoints. Under steady writes the log
// holds more than Options::checkpoint_pages after every commit;
// checkpointing after each one would copy the pages written again and again
// as often, and flush the database file each time, beside the log flush
// that every answer waits for. Copied at most this often, a page changed
// many times meanwhile is written to the database once. A log past half
// the hard limit is copied without a pause, so that the writer seldom has to
// copy it itself and hold every write meanwhile.
constexpr std::chrono::milliseconds kCheckpointGap{100};
// The most writes the flush thread answers itself (see FlushLoop).
constexpr std::size_t kAnswerHereWrites = 4;

Error Canceled() { return Error(ErrorKind::kCanceled, "context canceled"); }

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WroteNothing(const Status& st) { return st.error().Is(ErrorKind::kNotFound); }

}  // namespace

// ---- SearchRows ----

void SearchRows::Replace(const char* table, std::int64_t rowid, std::size_t bytes) {
  rows_.emplace_back(table, Row{rowid, bytes});
  bytes_ += static_cast<std::int64_t>(bytes);
}

void SearchRows::Add(const char* table, std::int64_t rowid, std::size_t bytes) {
  if (std::int64_t* last = added_.RowsOf(table)) *last = std::max(*last, rowid);
  bytes_ += static_cast<std::int64_t>(bytes);
}

void SearchRows::Follow(std::size_t bytes) { bytes_ += static_cast<std::int64_t>(bytes); }

void SearchRows::Clear() {
  rows_.clear();
  added_ = SearchMarks{};
  bytes_ = 0;
}

bool SearchRows::Empty() const { return rows_.empty() && added_ == SearchMarks{} && bytes_ == 0; }

// ---- GroupWriter ----

GroupWriter::GroupWriter(std::unique_ptr<Connection> writer, std::unique_ptr<Connection> checkpointer, Options options)
    : options_(options), writer_(std::move(writer)), checkpointer_(std::move(checkpointer)) {
  if (options_.max_batch < 1) options_.max_batch = 1;
  if (options_.checkpoint_pages < 1) options_.checkpoint_pages = 1;
  // The log is flushed after the commits, before their answers; a
  // connection that cannot change keeps flushing at its commits.
  if (options_.sync_log && !writer_->Exec("PRAGMA synchronous=NORMAL")) options_.sync_log = nullptr;
  sqlite3_wal_hook(writer_->Raw(), &GroupWriter::OnWalCommit, this);
  checkpoint_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sqlite-ckpt");
    CheckpointLoop();
  });
  answer_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sqlite-answer");
    AnswerLoop();
  });
  if (options_.sync_log) {
    flush_thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "sqlite-flush");
      FlushLoop();
    });
  }
  writer_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "sqlite-writer");
    WriterLoop();
  });
}

GroupWriter::~GroupWriter() {
  {
    std::lock_guard lock(write_mu_);
    stopping_ = true;
  }
  write_cv_.notify_all();
  if (writer_thread_.joinable()) writer_thread_.join();
  {
    std::lock_guard lock(flush_mu_);
    writer_done_ = true;
  }
  flush_cv_.notify_all();
  if (flush_thread_.joinable()) flush_thread_.join();
  {
    std::lock_guard lock(answer_mu_);
    flusher_done_ = true;
  }
  answer_cv_.notify_all();
  if (answer_thread_.joinable()) answer_thread_.join();
  {
    std::lock_guard lock(checkpoint_mu_);
    checkpointer_done_ = true;
  }
  checkpoint_cv_.notify_all();
  if (checkpoint_thread_.joinable()) checkpoint_thread_.join();
  sqlite3_wal_hook(writer_->Raw(), nullptr, nullptr);
}

Status GroupWriter::Submit(const Context& ctx, WriteFn run, std::function<void()> committed) {
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> result = done->get_future();
  SubmitAsync(ctx, std::move(run), std::move(committed), [done](Status st) { done->set_value(std::move(st)); });
  return result.get();
}

void GroupWriter::SubmitAsync(const Context& ctx, WriteFn run, std::function<void()> committed,
                              std::function<void(Status)> answer) {
  if (ctx.Done()) return answer(Canceled());
  auto timer = std::make_shared<metrics::ScopedTimer>(metrics::Histogram("tovane_store_op_seconds", {{"op", "write"}}));
  auto job = std::make_unique<Job>();
  job->run = std::move(run);
  job->committed = std::move(committed);
  job->answer = [timer = std::move(timer), answer = std::move(answer)](Status st) mutable {
    timer.reset();  // the write's time ends before its caller goes on
    answer(std::move(st));
  };
  {
    std::unique_lock lock(write_mu_);
    if (stopping_) {
      lock.unlock();
      return job->answer(Error(ErrorKind::kUnavailable, "sqlite: the store is closing"));
    }
    write_queue_.push_back(std::move(job));
  }
  write_cv_.notify_one();
}

BatchStats GroupWriter::Stats() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

void GroupWriter::Count(std::size_t batch_size) {
  std::lock_guard lock(stats_mu_);
  ++stats_.batches;
  stats_.writes += static_cast<std::int64_t>(batch_size);
  stats_.largest = std::max(stats_.largest, static_cast<std::int64_t>(batch_size));
  std::size_t bucket = static_cast<std::size_t>(std::bit_width(batch_size)) - 1;
  if (bucket >= stats_.by_size.size()) bucket = stats_.by_size.size() - 1;
  ++stats_.by_size[bucket];
}

int GroupWriter::OnWalCommit(void* self, sqlite3* db, const char*, int pages) {
  auto* w = static_cast<GroupWriter*>(self);
  w->log_pages_.store(pages, std::memory_order_relaxed);
  if (pages >= kHardLimitFactor * w->options_.checkpoint_pages) {
    // Sustained writes kept the checkpointer from catching up: the writer
    // copies the log itself while no write is running, so the log can start
    // over at the next write and never grows without bound. A pass of the
    // checkpointer running now would make this one give up at once (one
    // checkpoint at a time), so the writer waits for it to end first.
    std::lock_guard pass(w->checkpoint_pass_mu_);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= w->options_.checkpoint_pages) {
    {
      std::lock_guard lock(w->checkpoint_mu_);
      w->checkpoint_wanted_ = true;
    }
    w->checkpoint_cv_.notify_one();
  }
  return SQLITE_OK;
}

void GroupWriter::CheckpointLoop() {
  for (;;) {
    {
      std::unique_lock lock(checkpoint_mu_);
      checkpoint_cv_.wait(lock, [&] { return checkpointer_done_ || checkpoint_wanted_; });
      if (checkpointer_done_) break;
      checkpoint_wanted_ = false;
    }
    // PASSIVE: copies what it can without holding the writer back; a busy
    // moment is retried at the next wake.
    {
      std::lock_guard pass(checkpoint_pass_mu_);
      (void)checkpointer_->Exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
    // The commits of the pause ask for the next one.
    std::unique_lock lock(checkpoint_mu_);
    checkpoint_cv_.wait_for(lock, kCheckpointGap, [&] {
      return checkpointer_done_ ||
             log_pages_.load(std::memory_order_relaxed) >= kHardLimitFactor / 2 * options_.checkpoint_pages;
    });
  }
  (void)checkpointer_->Exec("PRAGMA wal_checkpoint(PASSIVE)");
}

Status GroupWriter::RunCached(const char* sql) {
  auto q = writer_->Prepare(sql);
  if (!q) return q.error();
  return q->Run();
}

void GroupWriter::WriterLoop() {
  for (;;) {
    std::vector<std::unique_ptr<Job>> batch;
    bool idle = false;  // nothing came for Options::idle_after before this batch's first write
    {
      std::unique_lock lock(write_mu_);
      if (write_queue_.empty() && !stopping_) {
        const std::int64_t since = SteadyNanos();
        write_cv_.wait(lock, [&] { return stopping_ || !write_queue_.empty(); });
        // A writer waiting while the batches it handed over are flushed and
        // answered is not idle: its callers are waiting for those answers.
        // The quiet time starts with the last answer.
        const std::int64_t quiet = std::max(since, last_answered_.load(std::memory_order_relaxed));
        idle = unanswered_.load(std::memory_order_relaxed) == 0 &&
               SteadyNanos() - quiet >= std::chrono::nanoseconds(options_.idle_after).count();
      }
      if (options_.idle_after <= std::chrono::microseconds::zero()) idle = true;
      if (write_queue_.empty()) return;
      std::size_t n = std::min<std::size_t>(write_queue_.size(), static_cast<std::size_t>(options_.max_batch));
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(write_queue_.front()));
        write_queue_.pop_front();
      }
    }
    CommitBatch(batch, idle);
  }
}

void GroupWriter::CommitBatch(std::vector<std::unique_ptr<Job>>& batch, bool idle) {
  std::vector<Status> results(batch.size());
  std::deque<SearchRows> rows(batch.size());  // stable while the batch grows
  batch_written_ = SearchMarks{};
  batch_written_bytes_ = 0;
  if (!RunTogether(batch, results, rows)) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      rows[i].Clear();
      results[i] = RunAlone(*batch[i], rows[i]);
    }
  }
  Count(batch.size());
  metrics::Observe("tovane_store_commit_batch_rows", static_cast<double>(batch.size()), {}, metrics::kSizeBuckets);
  CommittedBatch committed{std::move(batch), std::move(results), batch_written_, batch_written_bytes_};
  // The writer had been idle, every batch committed before this one has
  // been answered (the writer alone hands batches over) and no write waits:
  // the writer flushes, publishes and answers this one itself, which spares
  // the flush and the answer threads' wake-ups. The writes that arrive
  // meanwhile wait for the writer to be done; they would have waited for
  // this flush anyway. Under steady writes (the next write came at once, or
  // soon after the last answer) the flush and the answer threads work
  // beside it.
  if (idle && unanswered_.load(std::memory_order_acquire) == 0 && !WriteWaiting()) {
    Status synced = Ok();
    if (options_.sync_log) synced = Flush(committed.jobs.size());
    Answer(committed, synced);
    last_answered_.store(SteadyNanos(), std::memory_order_relaxed);
    return;
  }
  unanswered_.fetch_add(1, std::memory_order_relaxed);
  if (options_.sync_log) {
    {
      std::lock_guard lock(flush_mu_);
      flush_queue_.push_back(std::move(committed));
      flushing_ = true;
    }
    flush_cv_.notify_one();
    return;
  }
  {
    std::lock_guard lock(answer_mu_);
    answer_queue_.push_back(ReadyBatch{std::move(committed), Ok()});
  }
  answer_cv_.notify_one();
}

bool GroupWriter::WriteWaiting() {
  std::lock_guard lock(write_mu_);
  return !write_queue_.empty();
}

Status GroupWriter::Flush(std::size_t writes) {
  Status synced = options_.sync_log();
  metrics::Observe("tovane_store_log_flush_rows", static_cast<double>(writes), {}, metrics::kSizeBuckets);
  std::lock_guard lock(stats_mu_);
  ++stats_.syncs;
  return synced;
}

// With a log flush the open batch also takes the writes queued while it ran,
// as long as a flush is running: those writes could not be flushed sooner.
// Once the flush is idle the batch commits at once, so that a flush starts
// on it while the writes arriving meanwhile gather in the next batch; a batch
// that stayed open until the queue ran dry would hold every write in it
// until the last one ran, and leave the flush idle all that time.
bool GroupWriter::TakeMore(std::vector<std::unique_ptr<Job>>& batch) {
  if (!options_.sync_log || batch.size() >= static_cast<std::size_t>(options_.max_batch)) return false;
  if (!flushing_.load()) return false;
  std::unique_lock lock(write_mu_);
  if (write_queue_.empty()) return false;
  const std::size_t n = std::min(write_queue_.size(), static_cast<std::size_t>(options_.max_batch) - batch.size());
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(write_queue_.front()));
    write_queue_.pop_front();
  }
  return true;
}

bool GroupWriter::RunTogether(std::vector<std::unique_ptr<Job>>& batch, std::vector<Status>& results,
                              std::deque<SearchRows>& rows) {
  // One write alone: the plain path is the same work.
  if (batch.size() == 1 && !flushing_.load()) return false;
  if (Status begin = RunCached("BEGIN IMMEDIATE"); !begin) return false;
  txn_written_ = SearchMarks{};
  txn_written_bytes_ = 0;
  std::vector<const SearchRows*> written;
  for (std::size_t i = 0;; ++i) {
    if (i == batch.size()) {
      if (!TakeMore(batch)) break;
      results.resize(batch.size());
      rows.resize(batch.size());
    }
    results[i] = batch[i]->run(*writer_, rows[i]);
    if (results[i]) {
      written.push_back(&rows[i]);
      continue;
    }
    rows[i].Clear();
    if (!WroteNothing(results[i])) {
      (void)RunCached("ROLLBACK");
      return false;
    }
  }
  if (Status docs = QueueSearchRows(written); !docs) {
    (void)RunCached("ROLLBACK");
    return false;
  }
  DequeueIndexed();
  if (Status commit = Commit(); !commit) {
    (void)RunCached("ROLLBACK");
    return false;
  }
  return true;
}

Status GroupWriter::RunAlone(Job& job, SearchRows& rows) {
  if (Status begin = RunCached("BEGIN IMMEDIATE"); !begin) return begin;
  txn_written_ = SearchMarks{};
  txn_written_bytes_ = 0;
  Status st = job.run(*writer_, rows);
  if (st) st = QueueSearchRows({&rows});
  if (st) DequeueIndexed();
  if (st) st = Commit();
  if (!st) {
    rows.Clear();
    (void)RunCached("ROLLBACK");
  }
  return st;
}

// One queue entry per replaced row and write (the index indexes a row once
// per run); new rows are only counted.
Status GroupWriter::QueueSearchRows(const std::vector<const SearchRows*>& rows) {
  static const std::string sql = "INSERT INTO search_pending(tbl, doc_rowid, replaces, bytes) VALUES(?1, ?2, 1, ?3)";
  for (const SearchRows* r : rows) {
    txn_written_ = txn_written_.Max(r->added_);
    txn_written_bytes_ += r->bytes_;
    for (const auto& [table, row] : r->rows_) {
      auto q = writer_->Prepare(sql);
      if (!q) return q.error();
      q->BindStatic(1, std::string_view(table)).Bind(2, row.rowid).Bind(3, static_cast<std::int64_t>(row.bytes));
      if (Status st = q->Run(); !st) return st;
      txn_written_.queue = writer_->LastInsertRowid();
    }
  }
  return Ok();
}

// Takes the entries the index has done off the queue, in the open
// transaction.
void GroupWriter::DequeueIndexed() {
  txn_dequeue_upto_ = dequeued_upto_;
  if (!options_.search) return;
  const std::int64_t indexed = options_.search->IndexedPosition();
  if (indexed <= dequeued_upto_) return;
  static const std::string sql = "DELETE FROM search_pending WHERE id <= ?1";
  auto q = writer_->Prepare(sql);
  if (!q) return;
  q->Bind(1, indexed);
  if (q->Run()) txn_dequeue_upto_ = indexed;
}

Status GroupWriter::Commit() {
  if (Status st = RunCached("COMMIT"); !st) return st;
  dequeued_upto_ = txn_dequeue_upto_;
  batch_written_ = batch_written_.Max(txn_written_);
  batch_written_bytes_ += txn_written_bytes_;
  return Ok();
}

// A flush starts as soon as a batch is committed: the writes that arrive
// meanwhile gather in the writer's open batch (TakeMore), which commits once
// the flush is over, so the next flush starts with all of them. `flushing_`
// holds from a batch's hand-over until a flush ends with none waiting.
void GroupWriter::FlushLoop() {
  for (;;) {
    std::deque<CommittedBatch> ready;
    {
      std::unique_lock lock(flush_mu_);
      flush_cv_.wait(lock, [&] { return writer_done_ || !flush_queue_.empty(); });
      if (flush_queue_.empty()) return;
      ready.swap(flush_queue_);
    }
    // One flush for every batch committed so far: the log is written in
    // commit order, so it makes all of them durable.
    std::size_t writes = 0;
    for (const CommittedBatch& b : ready) writes += b.jobs.size();
    Status synced = Flush(writes);
    bool next_waits = false;
    {
      // Batches committed meanwhile are flushed next, at once.
      std::lock_guard lock(flush_mu_);
      next_waits = !flush_queue_.empty();
      flushing_ = next_waits;
    }
    // A few writes, the answer thread is idle and no batch waits for the
    // next flush: this thread answers them itself, one wake-up fewer, and
    // they hold the next flush up for little. The answer thread has answered
    // every batch handed to it, and only this thread hands it more, so
    // commit order holds. Otherwise they are answered while the next batches
    // are flushed.
    bool answer_here = false;
    {
      std::lock_guard lock(answer_mu_);
      answer_here = writes <= kAnswerHereWrites && !next_waits && !answering_ && answer_queue_.empty();
      if (!answer_here) {
        for (CommittedBatch& b : ready) answer_queue_.push_back(ReadyBatch{std::move(b), synced});
      }
    }
    if (!answer_here) {
      answer_cv_.notify_one();
      continue;
    }
    for (CommittedBatch& b : ready) Answer(b, synced);
    last_answered_.store(SteadyNanos(), std::memory_order_relaxed);
    unanswered_.fetch_sub(static_cast<int>(ready.size()), std::memory_order_release);
  }
}

void GroupWriter::AnswerLoop() {
  for (;;) {
    std::deque<ReadyBatch> ready;
    {
      std::unique_lock lock(answer_mu_);
      answering_ = false;
      answer_cv_.wait(lock, [&] { return flusher_done_ || !answer_queue_.empty(); });
      if (answer_queue_.empty()) return;
      ready.swap(answer_queue_);
      answering_ = true;
    }
    for (ReadyBatch& r : ready) Answer(r.batch, r.synced);
    last_answered_.store(SteadyNanos(), std::memory_order_relaxed);
    unanswered_.fetch_sub(static_cast<int>(ready.size()), std::memory_order_release);
  }
}

// The batch's changes are in the file either way (readers may see them), so
// they are published; a failed flush is each write's answer. The index learns
// of the batch's documents first, so a search made once a write is published
// or answered waits for them; it never indexes a record before its log is on
// disk (a record lost with the log would leave its row number to another).
void GroupWriter::Answer(CommittedBatch& b, const Status& synced) {
  if (options_.search && (b.written != SearchMarks{} || b.written_bytes > 0)) {
    options_.search->Queued(b.written, b.written_bytes);
  }
  for (std::size_t i = 0; i < b.jobs.size(); ++i) {
    if (b.results[i] && b.jobs[i]->committed) b.jobs[i]->committed();
  }
  for (std::size_t i = 0; i < b.jobs.size(); ++i) {
    b.jobs[i]->answer(b.results[i] && !synced ? synced : b.results[i]);
  }
}

}  // namespace tovane::embedded
