// The full-text index of the embedded database, kept in a file of its own
// (kSearchFile beside the database file) with its own write lock, so that
// indexing never holds the database's writer.
//
// Tickets and messages get increasing row numbers (seq), and a record is
// never removed, so a new record costs the writer nothing for the index:
// this index's thread indexes every record numbered above the marks it has
// reached, up to those the writer reported once they were on disk, and with
// a new message the ticket it became the top message of.
// A change that replaces a document the index may hold already (a ticket's
// status, a top message set apart from a post) is queued instead, one small
// row in the database's search_pending table, in the write's own
// transaction (group_writer.hpp: SearchRows). The thread indexes the
// documents as the records are then (the SQL function tovane_search_doc
// builds them, search_tokenizer.hpp) into the FTS5 tables of the search
// file, a bounded run of them per transaction, together with the marks it
// reached (the two row numbers and the queue position). The database's
// writer removes indexed entries from the queue in its next transaction.
// After a crash the records and entries past the recorded marks are indexed
// at the next start: none is lost, none is indexed twice. When it has been
// idle for a moment the thread merges the tables' segments, a bounded step
// at a time, so a search reads few of them.
//
// The tickets' documents are also indexed as pairs and triples of adjacent
// words (tickets_pairs, search_tokenizer.hpp), in the same runs: a ticket's
// pairs and triples are removed with the document they were made of before
// it is replaced.
// The pairs hold tickets_search's documents up to their own mark, which
// follows the tickets' mark once it has reached it; a file whose pairs are
// missing or were built for another value than the database's (schema
// steps 10 and 11: the triples came with step 11) has them built from the documents indexed, a bounded step at a time
// whenever the thread is idle and after each run. Searches read phrases
// from the pairs only once they hold every indexed ticket.
//
// The search file records the generation of the database it indexes
// (search_state): a missing file or one of another generation (a restored
// backup, a copied file) starts empty, its marks at zero, and every record
// is indexed again.
//
// Searches see their own acknowledged writes: WaitIndexed waits until every
// row committed before the call is indexed. Writers of large documents wait
// (AwaitRoom) while the backlog holds more than a bounded amount, so a
// search never waits behind an unbounded backlog. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.hpp"
#include "embedded/sqlite.hpp"

namespace tovane::embedded {

// The search file of the database file `database_path`.
std::string SearchFilePath(const std::string& database_path);

// How far the index has to go, or has gone: the last row numbers of the
// tickets and messages and the last queue position.
struct SearchMarks {
  std::int64_t tickets = 0;
  std::int64_t messages = 0;
  std::int64_t queue = 0;

  // Some part of `other` is beyond this.
  bool Behind(const SearchMarks& other) const {
    return tickets < other.tickets || messages < other.messages || queue < other.queue;
  }
  // The larger of each part.
  SearchMarks Max(const SearchMarks& other) const {
    return {std::max(tickets, other.tickets), std::max(messages, other.messages), std::max(queue, other.queue)};
  }
  // The row-number part of a full-text table's records (tickets_search,
  // messages_search); null for another name.
  std::int64_t* RowsOf(std::string_view table);
  bool operator==(const SearchMarks&) const = default;
};

struct SearchBacklog {
  SearchMarks queued;      // committed last
  SearchMarks indexed;     // indexed last
  std::int64_t bytes = 0;  // bytes queued and not yet indexed
  std::int64_t runs = 0;   // index transactions since the start
};

class SearchIndex {
 public:
  struct Options {
    std::string database_path;
    bool durable = true;
    int cache_kib = 8 * 1024;
    // Documents and bytes one index transaction takes at most (at least one
    // document).
    int max_run_documents = 512;
    std::int64_t max_run_bytes = 1 << 20;
    // Queue bytes beyond which a write of large documents waits, and beyond
    // which every write waits.
    std::int64_t large_write_room = 256 << 10;
    std::int64_t any_write_room = 16 << 20;
    std::int64_t large_write_bytes = 8 << 10;
    // The longest a search waits for the index to reach what was
    // acknowledged before it; then it fails (kUnavailable).
    std::chrono::milliseconds wait_limit{10'000};
  };

  // Opens (creating when missing) the search file; `writer` is the
  // database's writer connection before the group writer takes it: the
  // generation, the last rows and the queue are read on it, and a rebuild
  // empties the queue on it. Starts no thread.
  static Result<std::unique_ptr<SearchIndex>> Open(const Options& options, Connection& writer);
  ~SearchIndex();
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // Starts the index thread.
  void Start();
  // Ends the thread after the run in progress.
  void Stop();

  // Called by the writer once commits that wrote documents up to `last` (its
  // parts that the commits did not move are zero), about `bytes` of them, are
  // on disk. The index takes nothing beyond what it was told: a record whose
  // log a crash of the machine lost would leave its row number to another.
  void Queued(const SearchMarks& last, std::int64_t bytes);

  // Waits until everything queued before the call is indexed, or the
  // context ends or the wait limit passes (errors).
  Status WaitIndexed(const Context& ctx);
  // Room in the queue for one write, held until the write is answered (its
  // rows are queued by then, or it failed).
  class Room {
   public:
    Room() = default;
    Room(Room&& o) noexcept : index_(o.index_), bytes_(o.bytes_) { o.index_ = nullptr; }
    Room& operator=(Room&&) = delete;
    ~Room();

   private:
    friend class SearchIndex;
    Room(SearchIndex* index, std::int64_t bytes) : index_(index), bytes_(bytes) {}
    SearchIndex* index_ = nullptr;
    std::int64_t bytes_ = 0;
  };
  // Waits while the queue, with the writes admitted before and not yet
  // answered, is too long for a write of `bytes` documents.
  Result<Room> AwaitRoom(const Context& ctx, std::int64_t bytes);
  // The same without waiting: no room when the write would have to wait.
  std::optional<Room> TryRoom(std::int64_t bytes);

  SearchBacklog Backlog() const;
  // The queue position indexed last and on disk (the writer removes entries
  // up to it).
  std::int64_t IndexedPosition() const;

  // Runs inside every index transaction, before its commit (tests hold the
  // index there).
  void SetRunProbe(std::function<void()> probe);

 private:
  explicit SearchIndex(Options options) : options_(std::move(options)) {}
  // Empties the search file, its marks at zero, and the queue on `writer`.
  Status Rebuild(Connection& writer);
  // Empties the pairs, their mark at zero, built for `built_for`.
  Status ResetPairs(const std::string& built_for);
  // One bounded step of building the pairs of documents indexed before the
  // pairs were kept; false when it failed.
  bool BackfillStep();
  void Loop();
  // Takes the commits indexed in full off the backlog; mu_ held.
  void ReachedLocked();
  // One bounded merge of each table's segments; false: nothing was left.
  bool MergeStep();
  // Indexes the records and entries after `from`; the marks reached and the
  // bytes indexed.
  Result<std::pair<SearchMarks, std::int64_t>> IndexRun(SearchMarks from, SearchMarks queued);
  // The run probe, if any (SetRunProbe), called outside the lock.
  void RunProbe();

  Options options_;
  std::string generation_;
  std::unique_ptr<Connection> conn_;  // the search file, the database attached as `store`
  std::function<Status()> sync_log_;  // flushes the search file's log (durable databases)

  mutable std::mutex mu_;
  std::condition_variable cv_;       // index thread: work queued, stop
  std::condition_variable done_cv_;  // waiters: indexed position moved
  SearchMarks queued_;               // guarded by mu_
  SearchMarks indexed_;              // guarded by mu_
  std::int64_t synced_queue_ = 0;    // guarded by mu_: indexed queue position on disk
  std::int64_t backlog_bytes_ = 0;   // guarded by mu_
  // The commits not yet indexed in full: the marks each reached and its
  // bytes, in commit order (their sum is backlog_bytes_).
  struct Written {
    SearchMarks upto;
    std::int64_t bytes;
  };
  std::deque<Written> pending_;      // guarded by mu_
  std::int64_t admitted_bytes_ = 0;  // guarded by mu_: rooms held
  std::int64_t runs_ = 0;            // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::function<void()> probe_;      // guarded by mu_
  bool pairs_behind_ = false;        // the index thread's (and Open's): pairs below the tickets' mark
  bool backfill_failing_ = false;    // the index thread's
  std::thread thread_;
};

}  // namespace tovane::embedded
