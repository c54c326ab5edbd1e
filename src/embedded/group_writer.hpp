// The one writer of the embedded database: a thread that commits the writes
// waiting at that moment in one transaction (group commit), so many writes
// share one fsync.
//
// A write is a function run on the writer's connection inside the batch's
// transaction. One that fails with ErrorKind::kNotFound (the store's own
// refusal) must have written nothing: the batch goes on without it. Any other
// failure rolls the batch back, and its writes are then run one transaction
// each, so one bad write never takes the others down; a write may therefore
// run twice and starts from scratch each time. Of the full-text rows a write
// changed (SearchRows), those replacing a document the index may hold are
// queued for the search index (search_index.hpp) at the end of its batch, in
// the same transaction; new records are found by the index through their
// row numbers. The index's own thread indexes them in its own file, so
// full-text indexing never holds the writer. The writer also removes the
// entries the index has done.
//
// After each commit a thread of its own calls the committed writes'
// `committed` functions in commit order (publication of the changes) and
// then answers their callers: a write is answered once it is durable (with
// durable connections) and published. With a log flush (Options::sync_log)
// the writer's commits do not wait for the disk: a flush thread flushes the
// write-ahead log once for all the batches committed since its last flush
// and hands them to the answer thread, which publishes and answers them,
// while the writer already runs the next batches and the flush thread
// flushes them. A write is still answered only once it is on disk, and so
// is every write committed before it. A flush starts as soon as a batch is
// committed; while it runs the writer's open batch takes every write that
// arrives, and commits once the flush is over, so the flush and the writer
// work side by side and the writes that wait for one flush share the next.
// Those threads serve a writer that has more to do: a batch that found the
// writer idle (Options::idle_after), committed while no write waits and
// every earlier batch is answered, is flushed, published and answered by
// the writer itself, and the flush thread answers a few writes it flushed
// itself while the answer thread is idle and no batch waits for the next
// flush, so a lone write is not handed from thread to thread. Either way
// answers and publications keep commit order, and each write is answered
// after its own flush and publication.
// Another thread copies the WAL back into the database, at most every 100
// ms while the log is short, so the writer seldom waits for a checkpoint and
// a page written many times meanwhile is copied once.
//
// Thread-safe; destroying the writer finishes the queued writes first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "embedded/search_index.hpp"
#include "embedded/sqlite.hpp"

namespace tovane::embedded {

// The full-text rows a write changed, by FTS5 table (names fixed by the
// schema); the index builds their documents from the records.
class SearchRows {
 public:
  // The row's document is to be indexed anew (queued); `bytes`: about its
  // size.
  void Replace(const char* table, std::int64_t rowid, std::size_t bytes);
  // A new row, the last of its table so far (row numbers only grow).
  void Add(const char* table, std::int64_t rowid, std::size_t bytes);
  // A document indexed anew with a row this write added: a ticket whose top
  // message is the new message.
  void Follow(std::size_t bytes);
  void Clear();
  bool Empty() const;

 private:
  friend class GroupWriter;
  struct Row {
    std::int64_t rowid;
    std::size_t bytes;
  };
  std::vector<std::pair<const char*, Row>> rows_;  // queued
  SearchMarks added_;                              // the new rows' last row numbers
  std::int64_t bytes_ = 0;                         // of every document
};

using WriteFn = std::function<Status(Connection&, SearchRows&)>;

// How writes were grouped into commits since the start.
struct BatchStats {
  std::int64_t batches = 0;
  std::int64_t writes = 0;
  std::int64_t largest = 0;
  // batches by size: [1], [2,3], [4,7], [8,15], ... [256, ...)
  std::vector<std::int64_t> by_size = std::vector<std::int64_t>(9, 0);
  // Flushes of the write-ahead log (with a log flush).
  std::int64_t syncs = 0;
};

class GroupWriter {
 public:
  struct Options {
    int max_batch = 256;  // writes committed together at most
    // The index that takes the queued documents (none: they stay queued).
    SearchIndex* search = nullptr;
    // Makes the committed log durable (embedded/file_sync.hpp); the writer's
    // connection then commits without flushing (synchronous=NORMAL). None:
    // the connection flushes at each commit as it was opened to.
    std::function<Status()> sync_log;
    // Log pages after a commit from which the checkpointer copies the log
    // into the database; at 20 times as many the writer copies it itself
    // before its next write, so the log never grows past about that.
    int checkpoint_pages = 1000;
    // A batch whose first write came this long after the writer had
    // nothing left to do (its queue empty, every batch answered) finds it
    // idle: committed with no write waiting and no batch unanswered, it is
    // flushed, published and answered by the writer itself. A shorter pause
    // means steady writes, which the flush and the answer threads serve
    // beside the writer. Zero: every batch finds it idle.
    std::chrono::microseconds idle_after{1000};
  };

  // Takes the writer connection (opened with auto_checkpoint off) and a
  // second connection for checkpoints.
  GroupWriter(std::unique_ptr<Connection> writer, std::unique_ptr<Connection> checkpointer, Options options);
  ~GroupWriter();
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  // Runs `run` in the next batch and waits until it is committed and
  // `committed` (if any) has run; the write's own result. An ended context
  // refuses the write before it is queued.
  Status Submit(const Context& ctx, WriteFn run, std::function<void()> committed = {});

  // Submit without waiting: `answer` gets the write's own result exactly
  // once, on one of the writer's threads once the write is committed
  // (durable with durable connections) and `committed` has run, or on the
  // calling thread at once when the context has ended or the writer is
  // closing. It must not block: it holds up the answers of every later
  // write, and the writer itself when it answers.
  void SubmitAsync(const Context& ctx, WriteFn run, std::function<void()> committed,
                   std::function<void(Status)> answer);

  BatchStats Stats() const;

 private:
  struct Job {
    WriteFn run;
    std::function<void()> committed;
    std::function<void(Status)> answer;
  };
  struct CommittedBatch {
    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<Status> results;
    // The documents its commits wrote, told to the index once they are on
    // disk.
    SearchMarks written;
    std::int64_t written_bytes = 0;
  };

  static int OnWalCommit(void* self, sqlite3* db, const char*, int pages);
  void WriterLoop();
  void FlushLoop();
  void AnswerLoop();
  void Answer(CommittedBatch& b, const Status& synced);
  // Flushes the log for `writes` committed writes and counts the flush.
  Status Flush(std::size_t writes);
  bool WriteWaiting();
  void CheckpointLoop();
  void CommitBatch(std::vector<std::unique_ptr<Job>>& batch, bool idle);
  bool RunTogether(std::vector<std::unique_ptr<Job>>& batch, std::vector<Status>& results,
                   std::deque<SearchRows>& rows);
  bool TakeMore(std::vector<std::unique_ptr<Job>>& batch);
  Status RunAlone(Job& job, SearchRows& rows);
  Status QueueSearchRows(const std::vector<const SearchRows*>& rows);
  void DequeueIndexed();
  Status Commit();
  Status RunCached(const char* sql);
  void Count(std::size_t batch_size);

  Options options_;
  std::unique_ptr<Connection> writer_;
  std::unique_ptr<Connection> checkpointer_;

  // Writer thread only: the documents of the open transaction, and of the
  // batch's commits.
  SearchMarks txn_written_;
  std::int64_t txn_written_bytes_ = 0;
  SearchMarks batch_written_;
  std::int64_t batch_written_bytes_ = 0;
  std::int64_t txn_dequeue_upto_ = 0;
  std::int64_t dequeued_upto_ = 0;  // entries up to here are off the queue

  std::mutex write_mu_;
  std::condition_variable write_cv_;
  std::deque<std::unique_ptr<Job>> write_queue_;  // guarded by write_mu_
  bool stopping_ = false;                         // guarded by write_mu_
  // A flush is running or about to start on committed batches (set under
  // flush_mu_, read without it by the writer).
  std::atomic<bool> flushing_{false};

  // Committed batches waiting for the log flush (with a log flush).
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  std::deque<CommittedBatch> flush_queue_;  // guarded by flush_mu_
  bool writer_done_ = false;                // guarded by flush_mu_

  // Batches to publish and answer, each with the result of its flush.
  struct ReadyBatch {
    CommittedBatch batch;
    Status synced;
  };
  std::mutex answer_mu_;
  std::condition_variable answer_cv_;
  std::deque<ReadyBatch> answer_queue_;  // guarded by answer_mu_
  bool flusher_done_ = false;            // guarded by answer_mu_
  bool answering_ = false;               // the answer thread has batches; guarded by answer_mu_
  // Batches handed to the flush or the answer thread and not answered yet:
  // raised by the writer only, lowered once they are answered.
  std::atomic<int> unanswered_{0};
  // When the last batch was answered (steady clock, ns), for the writer's
  // idle time.
  std::atomic<std::int64_t> last_answered_{0};

  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_wanted_ = false;  // guarded by checkpoint_mu_
  bool checkpointer_done_ = false;  // guarded by checkpoint_mu_
  // Held by a checkpoint while it runs, the checkpointer's or the writer's.
  std::mutex checkpoint_pass_mu_;
  std::atomic<int> log_pages_{0};  // in the log after the last commit

  mutable std::mutex stats_mu_;
  BatchStats stats_;  // guarded by stats_mu_

  std::thread checkpoint_thread_;
  std::thread answer_thread_;
  std::thread flush_thread_;
  std::thread writer_thread_;
};

}  // namespace tovane::embedded
