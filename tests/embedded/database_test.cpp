// The embedded database's own parts: the pools of readers and lookups under
// contention, statement limits, the group-commit writer's batches and its
// commit order, and the schema list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "embedded/database.hpp"
#include "embedded/file_sync.hpp"
#include "embedded/schema.hpp"
#include "embedded/search_tokenizer.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tovane::embedded {
namespace {

using namespace std::chrono_literals;

// A fresh folder and the database file's path in it.
class TempFolder {
 public:
  std::string File() const { return (dir_.path() / kDatabaseFile).string(); }

 private:
  testing_support::TempDir dir_{"tovane-embedded"};
};

using testing_support::Take;
using testing_support::WaitUntil;

// A statement that runs for minutes unless interrupted.
constexpr const char* kEndlessQuery =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000000) SELECT count(*) FROM n";

// A connection to the folder's database as the group writer takes them
// (and readers beside it): no automatic checkpoints.
std::unique_ptr<Connection> OpenWithoutAutoCheckpoints(const TempFolder& folder) {
  Connection::Options o;
  o.auto_checkpoint = false;
  return Take(Connection::Open(folder.File(), o));
}

// Runs `fn` when it goes out of scope: whatever fails, a flush a test holds
// is let go before its writer is destroyed.
struct AtExit {
  std::function<void()> fn;
  ~AtExit() { fn(); }
};

std::shared_ptr<EmbeddedDatabase> OpenDb(const TempFolder& folder, DatabaseOptions o = {}, bool durable = false) {
  o.path = folder.File();
  o.durable = durable;
  return Take(EmbeddedDatabase::Open(o));
}

TEST(EmbeddedDatabase, LookupsAreAnsweredWhileEveryReaderIsBusy) {
  TempFolder folder;
  DatabaseOptions o;
  o.readers = 2;
  o.lookups = 1;
  auto db = OpenDb(folder, o);
  const Context bg = Context::Background();
  // Every reader runs a long query, as searches would.
  Context searches = Context::Background().WithCancel();
  std::vector<std::future<Status>> running;
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    running.push_back(std::async(std::launch::async, [&]() -> Status {
      auto lease = db->Readers().Acquire(searches);
      if (!lease) return lease.error();
      auto q = (*lease)->Prepare(kEndlessQuery);
      if (!q) return q.error();
      ++started;
      return q->Run();
    }));
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (started < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started.load(), 2);

  {
    auto lookup = db->Lookups().Acquire(bg);
    ASSERT_TRUE(lookup.ok()) << lookup.error().message;
    auto q = Take((*lookup)->Prepare("SELECT count(*) FROM tickets"));
    ASSERT_TRUE(Take(q.Step()));
    EXPECT_EQ(q.Int(0), 0);
  }
  // A third reader waits; its own context ends the wait.
  Context impatient = Context::Background().WithTimeout(100ms);
  auto waited = db->Readers().Acquire(impatient);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(ErrorKind::kCanceled));

  searches.Cancel();  // interrupts the running statements
  for (auto& r : running) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    Status st = r.get();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled)) << st.error().message;
  }
  EXPECT_TRUE(db->Readers().Acquire(bg).ok()) << "the interrupted connections went back to the pool";
  EXPECT_EQ(db->Readers().OpenCount(), 2u);
}

TEST(EmbeddedDatabase, AReaderStatementStopsAtTheTimeLimit) {
  TempFolder folder;
  DatabaseOptions o;
  o.query_time_limit = 200ms;
  auto db = OpenDb(folder, o);
  auto lease = Take(db->Readers().Acquire(Context::Background()));
  {
    auto q = Take(lease->Prepare(kEndlessQuery));
    auto step = q.Step();
    ASSERT_FALSE(step.ok());
    EXPECT_TRUE(step.error().Is(ErrorKind::kUnavailable));
    EXPECT_THAT(step.error().message, ::testing::HasSubstr("time limit"));
  }
  // The limit is per statement: the next one runs with a fresh allowance.
  auto q = Take(lease->Prepare("SELECT 41 + 1"));
  ASSERT_TRUE(Take(q.Step()));
  EXPECT_EQ(q.Int(0), 42);
}

TEST(EmbeddedDatabase, ReadersRefuseWrites) {
  TempFolder folder;
  auto db = OpenDb(folder);
  auto lease = Take(db->Readers().Acquire(Context::Background()));
  Status st = lease->Exec("INSERT INTO roles(id) VALUES('x')");
  EXPECT_FALSE(st.ok());
}

// Concurrent writes share commits; each write's `committed` runs once, in
// commit order, before its caller is answered; a refused write (kNotFound)
// leaves the others of its batch in. Durable, the answer thread flushes the
// log, at most once a batch.
class GroupWriterDurability : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Relaxed, GroupWriterDurability, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Durable, GroupWriterDurability, ::testing::Values(true));

TEST_P(GroupWriterDurability, ConcurrentWritesShareCommitsAndArePublishedInCommitOrder) {
  TempFolder folder;
  auto db = OpenDb(folder, {}, GetParam());
  GroupWriter& writer = db->Writer();
  const auto before = writer.Stats();
  constexpr int kThreads = 32, kEach = 20;
  std::mutex mu;
  std::vector<std::int64_t> published;  // rowids in publication order
  std::atomic<int> unanswered_publication{0}, refused{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool refuse = (t + i) % 7 == 0;
        std::int64_t rowid = 0;
        bool seen = false;
        Status st = writer.Submit(
            Context::Background(),
            [&](Connection& c, SearchRows&) -> Status {
              if (refuse) return NotFoundError();
              if (Status e = c.Exec("INSERT INTO roles(id) VALUES(hex(randomblob(12)))"); !e) return e;
              rowid = c.LastInsertRowid();
              return Ok();
            },
            [&] {
              seen = true;
              std::lock_guard lock(mu);
              published.push_back(rowid);
            });
        if (refuse) {
          if (!st.ok() && st.error().Is(ErrorKind::kNotFound) && !seen)
            ++refused;
          else
            ++failures;
        } else if (!st.ok()) {
          ++failures;
        } else if (!seen) {
          ++unanswered_publication;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unanswered_publication.load(), 0);
  const int written = kThreads * kEach - refused.load();
  ASSERT_EQ(static_cast<int>(published.size()), written);
  // Rowids grow in commit order.
  for (std::size_t i = 1; i < published.size(); ++i) EXPECT_LT(published[i - 1], published[i]) << i;
  const auto after = writer.Stats();
  EXPECT_EQ(after.writes - before.writes, kThreads * kEach);
  EXPECT_LT(after.batches - before.batches, kThreads * kEach) << "some writes shared a commit";
  std::int64_t bucketed = 0;
  for (auto n : after.by_size) bucketed += n;
  EXPECT_EQ(bucketed, after.batches);
  EXPECT_GT(after.largest, 1);
  if (GetParam()) {
    EXPECT_GT(after.syncs, before.syncs);
    EXPECT_LE(after.syncs - before.syncs, after.batches - before.batches);
  } else {
    EXPECT_EQ(after.syncs, 0);
  }

  auto lease = Take(db->Readers().Acquire(Context::Background()));
  auto q = Take(lease->Prepare("SELECT count(*) FROM roles"));
  ASSERT_TRUE(Take(q.Step()));
  EXPECT_EQ(q.Int(0), written);
}

TEST(GroupWriter, AnEndedContextIsRefusedBeforeItsWriteRuns) {
  TempFolder folder;
  auto db = OpenDb(folder);
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  bool ran = false;
  Status st = db->Writer().Submit(ended, [&](Connection&, SearchRows&) {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
  EXPECT_FALSE(ran);
}

// An asynchronous submission returns before its write runs and is answered
// exactly once: after its commit (a fresh reader sees the row) and its
// `committed` function, or with the write's own failure (a failed write's
// batch is retried write by write, so the others still commit), or at once
// for an ended context.
TEST(GroupWriter, AsyncSubmissionsAreAnsweredOnceAfterTheirCommit) {
  TempFolder folder;
  auto db = OpenDb(folder);
  GroupWriter& writer = db->Writer();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  // Holds the writer, so the cases below queue up and share one batch.
  std::promise<Status> gate_answer;
  writer.SubmitAsync(
      Context::Background(),
      [&](Connection&, SearchRows&) {
        holding.set_value();
        released.wait();
        return Ok();
      },
      {}, [&](Status st) { gate_answer.set_value(st); });
  holding.get_future().wait();

  enum class Kind { kWrites, kRefuses, kFails };
  struct Case {
    std::string name;
    Kind kind;
    std::atomic<int> answers{0};
    std::atomic<int> runs{0};
    bool committed_first = false;  // `committed` ran before the answer
    bool visible = false;          // the row was readable when answered
    bool committed = false;
    Status result = Ok();
    std::string id;
  };
  std::vector<std::unique_ptr<Case>> cases;
  for (auto [name, kind] : std::vector<std::pair<std::string, Kind>>{{"writes", Kind::kWrites},
                                                                     {"refused", Kind::kRefuses},
                                                                     {"fails", Kind::kFails},
                                                                     {"writes too", Kind::kWrites}}) {
    auto c = std::make_unique<Case>();
    c->name = name;
    c->kind = kind;
    c->id = "async-" + std::to_string(cases.size());
    cases.push_back(std::move(c));
  }
  std::promise<void> all_answered;
  std::atomic<int> left{static_cast<int>(cases.size())};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> answered_on_caller{false};
  for (auto& c : cases) {
    Case* k = c.get();
    writer.SubmitAsync(
        Context::Background(),
        [k](Connection& conn, SearchRows&) -> Status {
          ++k->runs;
          if (k->kind == Kind::kRefuses) return NotFoundError();
          if (k->kind == Kind::kFails) return Error("the write broke");
          auto q = conn.Prepare("INSERT INTO roles(id) VALUES(?1)");
          if (!q) return q.error();
          q->Bind(1, k->id);
          return q->Run();
        },
        [k] { k->committed = true; },
        [&, k](Status st) {
          if (std::this_thread::get_id() == caller) answered_on_caller = true;
          k->committed_first = k->committed;
          auto lease = db->Readers().Acquire(Context::Background());
          if (lease) {
            auto q = (*lease)->Prepare("SELECT count(*) FROM roles WHERE id = ?1");
            if (q) {
              q->Bind(1, k->id);
              auto row = q->Step();
              k->visible = row && *row && q->Int(0) == 1;
            }
          }
          k->result = std::move(st);
          if (++k->answers == 1 && --left == 0) all_answered.set_value();
        });
  }
  for (auto& c : cases) EXPECT_EQ(c->answers.load(), 0) << c->name << ": queued behind the held write";
  release.set_value();
  ASSERT_EQ(all_answered.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(gate_answer.get_future().get().ok());
  EXPECT_FALSE(answered_on_caller.load()) << "queued writes are answered from the writer's side";

  // An ended context is answered at once, without running the write.
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  int ended_answers = 0;
  bool ended_ran = false;
  Status ended_result = Ok();
  writer.SubmitAsync(
      ended,
      [&](Connection&, SearchRows&) {
        ended_ran = true;
        return Ok();
      },
      {},
      [&](Status st) {
        ++ended_answers;
        ended_result = std::move(st);
      });
  EXPECT_EQ(ended_answers, 1);
  EXPECT_FALSE(ended_ran);
  EXPECT_TRUE(!ended_result.ok() && ended_result.error().Is(ErrorKind::kCanceled));

  db.reset();  // the writer ends: no answer may come twice
  for (auto& c : cases) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(c->answers.load(), 1);
    switch (c->kind) {
      case Kind::kWrites:
        EXPECT_TRUE(c->result.ok());
        EXPECT_TRUE(c->committed_first);
        EXPECT_TRUE(c->visible);
        // The first ran in the batch, then alone after the failure rolled
        // the batch back; the last came after the failure: alone only.
        EXPECT_EQ(c->runs.load(), c->name == "writes" ? 2 : 1);
        break;
      case Kind::kRefuses:
        EXPECT_TRUE(!c->result.ok() && c->result.error().Is(ErrorKind::kNotFound));
        EXPECT_FALSE(c->committed);
        EXPECT_FALSE(c->visible);
        break;
      case Kind::kFails:
        ASSERT_FALSE(c->result.ok());
        EXPECT_EQ(c->result.error().message, "the write broke");
        EXPECT_FALSE(c->committed);
        EXPECT_FALSE(c->visible);
        break;
    }
  }
}

// With a log flush the writer commits without waiting for it: nothing is
// published or answered before the flush that follows its commit; the
// writes that arrive while a flush runs are run and committed meanwhile, and
// answered after the next flush; a failed flush is the answer of the writes
// it was to make durable.
TEST(GroupWriter, AnswersWaitForTheLogFlushThatFollowsTheirCommit) {
  TempFolder folder;
  auto writer_conn = OpenWithoutAutoCheckpoints(folder);
  ASSERT_TRUE(MigrateSchema(*writer_conn).ok());
  // Everything the writer's threads touch outlives the writer.
  std::mutex mu;
  std::condition_variable cv;
  int flushes_started = 0;
  int flushes_allowed = 0;
  bool fail_flushes = false;
  std::atomic<int> runs{0};
  std::promise<Status> first;
  std::atomic<bool> first_published{false};
  constexpr int kMore = 5;
  std::atomic<int> more_answered{0}, more_failed{0};
  std::promise<void> all_more;
  auto release_all = [&] {
    {
      std::lock_guard lock(mu);
      flushes_allowed = 1000;
    }
    cv.notify_all();
  };
  GroupWriter::Options o;
  o.sync_log = [&]() -> Status {
    std::unique_lock lock(mu);
    const int mine = ++flushes_started;
    cv.notify_all();
    cv.wait(lock, [&] { return flushes_allowed >= mine; });
    if (fail_flushes) return Error(ErrorKind::kUnavailable, "the disk is gone");
    return Ok();
  };
  GroupWriter writer(std::move(writer_conn), OpenWithoutAutoCheckpoints(folder), std::move(o));
  // Whatever fails below, the writer's flushes end before it is destroyed.
  AtExit release{release_all};
  auto rows = [&] {
    auto reader = OpenWithoutAutoCheckpoints(folder);
    auto q = Take(reader->Prepare("SELECT count(*) FROM roles"));
    return Take(q.Step()) ? q.Int(0) : -1;
  };
  auto insert = [&](Connection& c, SearchRows&) {
    ++runs;
    return c.Exec("INSERT INTO roles(id) VALUES(hex(randomblob(12)))");
  };
  auto allow = [&](int n) {
    {
      std::lock_guard lock(mu);
      flushes_allowed = n;
    }
    cv.notify_all();
  };
  auto started = [&] {
    std::lock_guard lock(mu);
    return flushes_started;
  };

  // The first write queues one more before it commits, so that its batch
  // goes to the flush thread (a writer that nothing waits for flushes its
  // batch itself) and the writer is free while that flush is held.
  std::promise<Status> second;
  std::atomic<bool> second_queued{false};
  writer.SubmitAsync(
      Context::Background(),
      [&](Connection& c, SearchRows& r) {
        if (!second_queued.exchange(true)) {
          writer.SubmitAsync(Context::Background(), insert, {}, [&](Status st) { second.set_value(st); });
        }
        return insert(c, r);
      },
      [&] { first_published = true; }, [&](Status st) { first.set_value(st); });
  ASSERT_TRUE(WaitUntil([&] { return started() == 1; }, 10s, 1ms));
  // Committed and readable, but neither published nor answered while its
  // flush runs.
  EXPECT_GE(rows(), 1);
  auto second_answer = second.get_future();
  for (int i = 0; i < kMore; ++i) {
    writer.SubmitAsync(Context::Background(), insert, {}, [&](Status st) {
      if (!st.ok()) ++more_failed;
      if (++more_answered == kMore) all_more.set_value();
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2 + kMore; }, 10s, 1ms))
      << "the writer runs writes while the flush runs";
  // ... and commits them: the next flush finds them in the log.
  ASSERT_TRUE(WaitUntil([&] { return rows() == 2 + kMore; }, 10s, 1ms)) << "the writer commits while the flush runs";
  EXPECT_EQ(started(), 1);
  auto first_answer = first.get_future();
  EXPECT_EQ(first_answer.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(first_published.load());
  EXPECT_EQ(more_answered.load(), 0);
  allow(1);
  ASSERT_EQ(first_answer.wait_for(10s), std::future_status::ready);
  {
    Status st = first_answer.get();
    EXPECT_TRUE(st.ok()) << st.error().message;
  }
  EXPECT_TRUE(first_published.load());
  // The five, committed during the first flush, are answered after one
  // more (the second, committed as the first flush started, after either).
  ASSERT_TRUE(WaitUntil([&] { return started() == 2; }, 10s, 1ms));
  EXPECT_GE(writer.Stats().batches, 2);
  EXPECT_EQ(more_answered.load(), 0);
  allow(2);
  ASSERT_EQ(all_more.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(more_failed.load(), 0);
  ASSERT_EQ(second_answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second_answer.get().ok());
  EXPECT_EQ(writer.Stats().syncs, 2);

  // A failed flush: the committed write is published (readers see it) and
  // answered with the failure.
  {
    std::lock_guard lock(mu);
    fail_flushes = true;
  }
  release_all();
  bool published = false;
  Status failed = writer.Submit(Context::Background(), insert, [&] { published = true; });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(ErrorKind::kUnavailable));
  EXPECT_EQ(failed.error().message, "the disk is gone");
  EXPECT_TRUE(published);
  // A write that failed on its own keeps its own answer.
  Status own = writer.Submit(Context::Background(), [](Connection&, SearchRows&) { return NotFoundError(); });
  ASSERT_FALSE(own.ok());
  EXPECT_TRUE(own.error().Is(ErrorKind::kNotFound));
}

// Writes that keep arriving while the log is flushed gather in one open
// batch; once that flush is over the batch commits and the next flush starts
// on it, though writes still keep coming: a batch held open until the queue
// runs dry would leave the flush idle and every write in it unanswered until
// the last one ran. Answers keep commit order, each after its own flush.
TEST(GroupWriter, TheNextFlushStartsOnTheOpenBatchWhileWritesKeepComing) {
  TempFolder folder;
  auto writer_conn = OpenWithoutAutoCheckpoints(folder);
  ASSERT_TRUE(MigrateSchema(*writer_conn).ok());
  constexpr int kChain = 150;  // each write of the chain queues the next
  constexpr int kHold = 30;    // the chain's write that waits for the first flush to end
  std::mutex mu;
  std::condition_variable cv;
  bool first_flush_open = false;
  bool first_flush_over = false;
  std::vector<int> runs_at_flush;  // writes run when each flush started
  std::atomic<int> runs{0};
  GroupWriter::Options o;
  o.sync_log = [&]() -> Status {
    std::unique_lock lock(mu);
    runs_at_flush.push_back(runs.load());
    cv.notify_all();
    if (runs_at_flush.size() == 1) {
      cv.wait(lock, [&] { return first_flush_open; });
      first_flush_over = true;
      cv.notify_all();
    }
    return Ok();
  };
  GroupWriter writer(std::move(writer_conn), OpenWithoutAutoCheckpoints(folder), std::move(o));
  AtExit release{[&] {
    {
      std::lock_guard lock(mu);
      first_flush_open = true;
    }
    cv.notify_all();
  }};
  auto flushes = [&] {
    std::lock_guard lock(mu);
    return runs_at_flush;
  };

  // answered[i]: the flushes started when write i was answered.
  std::vector<std::size_t> answered_after(kChain + 1, 0);
  std::vector<int> order;
  std::promise<void> all;
  std::function<void(int)> submit = [&](int i) {
    writer.SubmitAsync(
        Context::Background(),
        [&, i](Connection& c, SearchRows&) -> Status {
          ++runs;
          if (i < kChain) submit(i + 1);
          if (i >= 1 && i < kChain) std::this_thread::sleep_for(1ms);  // a write's own work
          if (i == kHold) {
            // However late the first flush is let go, the chain is then
            // short of its end by far.
            std::unique_lock lock(mu);
            cv.wait_for(lock, 10s, [&] { return first_flush_over; });
          }
          return c.Exec("INSERT INTO roles(id) VALUES(hex(randomblob(12)))");
        },
        {},
        [&, i](Status st) {
          EXPECT_TRUE(st.ok()) << st.error().message;
          std::lock_guard lock(mu);
          answered_after[static_cast<std::size_t>(i)] = runs_at_flush.size();
          order.push_back(i);
          if (order.size() == kChain + 1) all.set_value();
        });
  };
  // Write 0 is committed alone and starts the chain, so its batch goes to
  // the flush thread (a write is waiting), whose flush is held while the
  // chain goes on.
  submit(0);
  ASSERT_TRUE(WaitUntil([&] { return flushes().size() == 1; }, 10s, 1ms));
  ASSERT_TRUE(WaitUntil([&] { return runs.load() >= 20; }, 10s, 1ms)) << "the writer runs writes while the flush runs";
  EXPECT_EQ(flushes().size(), 1u);
  {
    std::lock_guard lock(mu);
    first_flush_open = true;
  }
  cv.notify_all();
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);

  const std::vector<int> at = flushes();
  ASSERT_GE(at.size(), 2u);
  EXPECT_LT(at[1], kChain / 2) << "the second flush waited for the chain to end";
  std::lock_guard lock(mu);
  for (int i = 0; i <= kChain; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i) << "answers in commit order";
  // Write 0 after the first flush; the chain's first writes, run while the
  // first flush was held, after the second.
  EXPECT_GE(answered_after[0], 1u);
  for (int i = 1; i <= 20; ++i) EXPECT_GE(answered_after[static_cast<std::size_t>(i)], 2u) << i;
}

// A write that finds the writer idle is flushed, published and answered by
// the writer itself, in that order; the writes that arrive while it does so
// (held here in its flush, or in its publication without a log flush) wait,
// then commit after it. Under steady writes (a writer never idle long
// enough) the flush and the answer threads take the batch, and the writes
// behind it run meanwhile. Either way each write is answered once, in commit
// order, after its own publication and after a flush that started once it
// had run.
TEST(GroupWriter, AWriteThatFindsTheWriterIdleIsAnsweredByTheWriterInOrder) {
  struct Case {
    const char* name;
    bool log_flush;
    bool idle;  // every batch finds the writer idle, or none does
    int burst;  // writes submitted while the first one's flush or publication is held
  };
  const Case cases[] = {
      {"alone, log flush", true, true, 0},
      {"alone, flushed commits", false, true, 0},
      {"burst during the writer's own flush", true, true, 12},
      {"burst during the writer's own publication", false, true, 12},
      {"steady writes, burst during the flush thread's flush", true, false, 12},
      {"steady writes, burst during the answer thread's publication", false, false, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    auto writer_conn = OpenWithoutAutoCheckpoints(folder);
    ASSERT_TRUE(MigrateSchema(*writer_conn).ok());
    // Everything the writer's threads touch outlives the writer.
    struct Write {
      std::thread::id ran_on, flushed_on, published_on, answered_on;
      int flushes_started_at_run = -1;
      int flushes_done_at_publication = -1;
      int flushes_done_at_answer = -1;
      std::int64_t rowid = 0;
      int publications = 0;
      int answers = 0;
      bool published_first = false;
      Status result = Ok();
    };
    const int total = 1 + c.burst;
    std::vector<Write> writes(static_cast<std::size_t>(total));
    std::mutex mu;
    std::condition_variable cv;
    int flushes_started = 0, flushes_done = 0;
    bool held = false, release = false;    // the first write's flush, or publication, waits
    std::vector<int> published, answered;  // write numbers, in order
    GroupWriter::Options o;
    o.idle_after = c.idle ? std::chrono::microseconds::zero() : std::chrono::microseconds(std::chrono::hours(1));
    if (c.log_flush) {
      o.sync_log = [&]() -> Status {
        std::unique_lock lock(mu);
        ++flushes_started;
        const auto me = std::this_thread::get_id();
        for (Write& w : writes) {
          if (w.ran_on != std::thread::id{} && w.flushed_on == std::thread::id{}) w.flushed_on = me;
        }
        if (!held) {
          held = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        ++flushes_done;
        return Ok();
      };
    }
    std::optional<GroupWriter> writer;
    writer.emplace(std::move(writer_conn), OpenWithoutAutoCheckpoints(folder), std::move(o));
    auto submit = [&](int i) {
      Write& w = writes[static_cast<std::size_t>(i)];
      writer->SubmitAsync(
          Context::Background(),
          [&](Connection& conn, SearchRows&) -> Status {
            if (Status st = conn.Exec("INSERT INTO roles(id) VALUES(hex(randomblob(12)))"); !st) return st;
            std::lock_guard lock(mu);
            w.ran_on = std::this_thread::get_id();
            w.flushes_started_at_run = flushes_started;
            w.rowid = conn.LastInsertRowid();
            cv.notify_all();
            return Ok();
          },
          [&, i] {
            std::unique_lock lock(mu);
            w.published_on = std::this_thread::get_id();
            w.flushes_done_at_publication = flushes_done;
            ++w.publications;
            published.push_back(i);
            if (!c.log_flush && !held) {
              held = true;
              cv.notify_all();
              cv.wait(lock, [&] { return release; });
            }
          },
          [&, i](Status st) {
            std::lock_guard lock(mu);
            w.answered_on = std::this_thread::get_id();
            w.flushes_done_at_answer = flushes_done;
            w.published_first = w.publications == 1;
            ++w.answers;
            w.result = std::move(st);
            answered.push_back(i);
            cv.notify_all();
          });
    };
    submit(0);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
    }
    for (int i = 1; i < total; ++i) submit(i);
    {
      std::unique_lock lock(mu);
      auto ran = [&] {
        int n = 0;
        for (int i = 1; i < total; ++i) n += writes[static_cast<std::size_t>(i)].ran_on != std::thread::id{};
        return n;
      };
      if (c.idle) {
        // Nothing behind the held write has run: the writer is the one
        // holding it.
        EXPECT_EQ(ran(), 0);
      } else {
        // The writer is free: the burst runs while the first write is held.
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ran() == c.burst; })) << ran();
      }
      EXPECT_TRUE(answered.empty());
      release = true;
    }
    cv.notify_all();
    bool all = false;
    {
      std::unique_lock lock(mu);
      all = cv.wait_for(lock, 10s, [&] { return static_cast<int>(answered.size()) == total; });
    }
    writer.reset();  // no answer may come twice
    ASSERT_TRUE(all);
    std::vector<int> in_order(static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) in_order[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(answered, in_order) << "answers in commit order";
    EXPECT_EQ(published, in_order) << "publications in commit order";
    for (int i = 0; i < total; ++i) {
      SCOPED_TRACE(i);
      const Write& w = writes[static_cast<std::size_t>(i)];
      EXPECT_TRUE(w.result.ok()) << w.result.error().message;
      EXPECT_EQ(w.answers, 1);
      EXPECT_TRUE(w.published_first);
      if (i > 0) EXPECT_GT(w.rowid, writes[static_cast<std::size_t>(i - 1)].rowid);
      if (c.log_flush) {
        // On disk before it is published and answered.
        EXPECT_GT(w.flushes_done_at_publication, w.flushes_started_at_run);
        EXPECT_GT(w.flushes_done_at_answer, w.flushes_started_at_run);
      }
    }
    // The first write, alone on an idle writer, never left its thread;
    // on a busy one it was handed over.
    const Write& first = writes[0];
    EXPECT_NE(first.ran_on, std::thread::id{});
    if (c.log_flush) EXPECT_EQ(first.flushed_on == first.ran_on, c.idle);
    EXPECT_EQ(first.published_on == first.ran_on, c.idle);
    EXPECT_EQ(first.answered_on == first.ran_on, c.idle);
  }
}

// The writer's idle time starts once everything it handed over has been
// answered: callers that post again as soon as a slow flush answers them
// are steady writes, not lone ones, however long the writer waited for that
// flush. The write that follows such an answer goes to the flush thread;
// one that comes after a quiet time is flushed by the writer itself.
TEST(GroupWriter, AWriteRightAfterASlowFlushIsNotTakenForALoneOne) {
  TempFolder folder;
  auto writer_conn = OpenWithoutAutoCheckpoints(folder);
  ASSERT_TRUE(MigrateSchema(*writer_conn).ok());
  constexpr auto kIdle = 200ms;
  std::mutex mu;
  std::condition_variable cv;
  bool hold_first = true, first_held = false;
  std::vector<std::thread::id> flushed_on;
  GroupWriter::Options o;
  o.idle_after = kIdle;
  o.sync_log = [&]() -> Status {
    std::unique_lock lock(mu);
    flushed_on.push_back(std::this_thread::get_id());
    if (flushed_on.size() == 1) {
      first_held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold_first; });
    }
    return Ok();
  };
  GroupWriter writer(std::move(writer_conn), OpenWithoutAutoCheckpoints(folder), std::move(o));
  AtExit release{[&] {
    {
      std::lock_guard lock(mu);
      hold_first = false;
    }
    cv.notify_all();
  }};
  // Returns the thread that ran the write, and the thread of the flush that
  // followed it.
  auto write = [&](auto before_answer) {
    std::thread::id ran_on;
    std::size_t flushes_before = 0;
    Status st = writer.Submit(Context::Background(), [&](Connection& c, SearchRows&) -> Status {
      {
        std::lock_guard lock(mu);
        ran_on = std::this_thread::get_id();
        flushes_before = flushed_on.size();
      }
      before_answer();
      return c.Exec("INSERT INTO roles(id) VALUES(hex(randomblob(12)))");
    });
    EXPECT_TRUE(st.ok()) << st.error().message;
    std::lock_guard lock(mu);
    EXPECT_GT(flushed_on.size(), flushes_before);
    return std::pair{ran_on, flushes_before < flushed_on.size() ? flushed_on[flushes_before] : std::thread::id{}};
  };
  // The first write queues another before it commits (so it goes to the
  // flush thread), and its flush is held past the idle time.
  std::promise<Status> second;
  auto second_answer = second.get_future();
  std::thread first([&] {
    write([&] {
      writer.SubmitAsync(
          Context::Background(),
          [](Connection& c, SearchRows&) { return c.Exec("INSERT INTO roles(id) VALUES(hex(randomblob(12)))"); }, {},
          [&](Status st) { second.set_value(st); });
    });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return first_held; }));
  }
  std::this_thread::sleep_for(kIdle + 50ms);  // the writer waits all that time
  release.fn();
  first.join();
  ASSERT_EQ(second_answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second_answer.get().ok());
  // At once after those answers: a steady write.
  const auto [steady_ran, steady_flushed] = write([] {});
  EXPECT_NE(steady_flushed, steady_ran) << "flushed by the writer as a lone write";
  // After a quiet time: a lone write.
  std::this_thread::sleep_for(kIdle + 50ms);
  const auto [lone_ran, lone_flushed] = write([] {});
  EXPECT_EQ(lone_flushed, lone_ran) << "handed to the flush thread";
}

// Writers that keep the queue full never leave the writer idle, so the log
// is never all copied into the database when a write starts, and it cannot
// start over unless the writer copies it itself at the hard limit: the log
// file stays within that limit and one batch beyond it, however much is
// written, and what was written reaches the database file. With a log
// flush and without one (each commit flushed by the connection).
TEST(GroupWriter, TheLogStaysBoundedUnderSteadyWrites) {
  struct Case {
    const char* name;
    bool log_flush;
    int chains;      // writers, each submitting its next write once answered
    int blob_bytes;  // stored by each write
    int writes;      // in all
  };
  const Case cases[] = {
      {"small writes, log flush", true, 8, 1000, 6000},
      {"large writes, log flush", true, 4, 16000, 600},
      {"small writes, flushed commits", false, 8, 1000, 3000},
  };
  constexpr int kCheckpointPages = 8;
  constexpr int kMaxBatch = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    auto writer_conn = OpenWithoutAutoCheckpoints(folder);
    ASSERT_TRUE(writer_conn->Exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, b BLOB NOT NULL)").ok());
    const std::int64_t page = [&] {
      auto q = Take(writer_conn->Prepare("PRAGMA page_size"));
      return Take(q.Step()) ? q.Int(0) : 0;
    }();
    ASSERT_GT(page, 0);
    const std::string wal = folder.File() + "-wal";
    GroupWriter::Options o;
    o.max_batch = kMaxBatch;
    o.checkpoint_pages = kCheckpointPages;
    if (c.log_flush) o.sync_log = Take(FileSyncer(wal));
    // The pages one batch may add past the limit: its blobs, and the
    // b-tree pages they split.
    const std::int64_t batch_pages = kMaxBatch * (c.blob_bytes / page + 2) + 4;
    const std::int64_t bound = 32 + (20 * kCheckpointPages + batch_pages) * (page + 24);
    const std::int64_t data = std::int64_t{c.writes} * c.blob_bytes;
    ASSERT_GT(data, 3 * bound) << "the case writes too little to show an unbounded log";

    // Everything the writer's threads touch outlives the writer.
    std::mutex mu;
    std::condition_variable cv;
    int submitted = 0, answered = 0, failed = 0;
    std::optional<GroupWriter> writer;
    std::function<void()> next = [&] {
      {
        std::lock_guard lock(mu);
        if (submitted == c.writes) return;
        ++submitted;
      }
      writer->SubmitAsync(
          Context::Background(),
          [&](Connection& conn, SearchRows&) -> Status {
            auto q = conn.Prepare("INSERT INTO blobs(b) VALUES(randomblob(?1))");
            if (!q) return q.error();
            q->Bind(1, std::int64_t{c.blob_bytes});
            return q->Run();
          },
          {},
          [&](Status st) {
            {
              std::lock_guard lock(mu);
              ++answered;
              if (!st) ++failed;
            }
            cv.notify_all();
            next();
          });
    };
    writer.emplace(std::move(writer_conn), OpenWithoutAutoCheckpoints(folder), std::move(o));
    for (int i = 0; i < c.chains; ++i) next();
    bool all_answered = false;
    {
      std::unique_lock lock(mu);
      all_answered = cv.wait_for(lock, 60s, [&] { return answered == c.writes; });
    }
    // The log file keeps its largest size when it starts over; it is gone
    // once the writer's connections are closed.
    const auto wal_bytes = static_cast<std::int64_t>(std::filesystem::file_size(wal));
    const auto db_bytes = static_cast<std::int64_t>(std::filesystem::file_size(folder.File()));
    writer.reset();
    ASSERT_TRUE(all_answered);
    EXPECT_EQ(failed, 0);
    EXPECT_LE(wal_bytes, bound) << "the log grew past its limit";
    // The database file holds what the log no longer does.
    EXPECT_GE(db_bytes, data - wal_bytes);
    auto reader = OpenWithoutAutoCheckpoints(folder);
    auto q = Take(reader->Prepare("SELECT count(*), sum(length(b)) FROM blobs"));
    ASSERT_TRUE(Take(q.Step()));
    EXPECT_EQ(q.Int(0), c.writes);
    EXPECT_EQ(q.Int(1), data);
  }
}

TEST(Schema, StepsAreOrderedAndReopeningAppliesNothing) {
  auto steps = SchemaSteps();
  ASSERT_FALSE(steps.empty());
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_LT(steps[i - 1].version, steps[i].version);
  EXPECT_EQ(LatestSchemaVersion(), steps.back().version);

  TempFolder folder;
  { auto db = OpenDb(folder); }
  auto db = OpenDb(folder);  // every step is already there: a second run would fail on CREATE TABLE
  auto lease = Take(db->Readers().Acquire(Context::Background()));
  auto q = Take(lease->Prepare("PRAGMA user_version"));
  ASSERT_TRUE(Take(q.Step()));
  EXPECT_EQ(q.Int(0), LatestSchemaVersion());
}

}  // namespace
}  // namespace tovane::embedded

namespace tovane::embedded {
namespace {

// The documents the index builds from a record's columns: fields joined by
// the separator (a separator inside a field becomes a blank), list fields
// spread into one field per item.
TEST(SearchDocumentFunction, JoinsTheFieldsAsTheIndexSeesThem) {
  TempFolder folder;
  auto c = Take(Connection::Open(folder.File(), Connection::Options{}));
  const std::string sep(1, kFieldSeparator);
  struct Case {
    const char* name;
    std::string sql;
    std::string doc;
  };
  const Case cases[] = {
      {"texts", "SELECT tovane_search_doc('ttt', 'a', '', 'c')", "a" + sep + sep + "c"},
      {"a NULL text is an empty field", "SELECT tovane_search_doc('tt', NULL, 'b')", sep + "b"},
      {"a list spreads into fields", "SELECT tovane_search_doc('tjt', 'a', '[\"f1\",\"f2\"]', 'z')",
       "a" + sep + "f1" + sep + "f2" + sep + "z"},
      {"a NULL or empty list adds none", "SELECT tovane_search_doc('tjjt', 'a', NULL, '[]', 'z')", "a" + sep + "z"},
      {"a separator inside a field", "SELECT tovane_search_doc('tt', 'x' || char(31) || 'y', 'z')", "x y" + sep + "z"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto q = Take(c->Prepare(k.sql));
    ASSERT_TRUE(Take(q.Step()));
    EXPECT_EQ(q.Text(0), k.doc);
  }
  for (const char* bad : {"SELECT tovane_search_doc('tt', 'one')", "SELECT tovane_search_doc('j', 'not json')"}) {
    SCOPED_TRACE(bad);
    auto q = Take(c->Prepare(bad));
    EXPECT_FALSE(q.Step().ok());
  }
}

// The rows' integers in their order, whatever their sign or size; no row:
// none.
TEST(RowidsFunction, CollectsTheIntegersOfItsRowsInOrder) {
  TempFolder folder;
  auto c = Take(Connection::Open(folder.File(), Connection::Options{}));
  struct Case {
    const char* name;
    const char* sql;
    std::vector<std::int64_t> rowids;
  };
  const Case cases[] = {
      {"in row order", "SELECT tovane_rowids(column1) FROM (VALUES (3), (1), (2))", {3, 1, 2}},
      {"the extremes",
       "SELECT tovane_rowids(column1) FROM (VALUES (-9223372036854775808), (9223372036854775807))",
       {INT64_MIN, INT64_MAX}},
      {"no row", "SELECT tovane_rowids(column1) FROM (VALUES (1)) WHERE column1 = 2", {}},
      {"many",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
       "SELECT tovane_rowids(i) FROM n",
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto q = Take(c->Prepare(k.sql));
    ASSERT_TRUE(Take(q.Step()));
    const std::vector<std::int64_t> got = q.Int64s(0);
    if (std::string(k.name) == "many") {
      ASSERT_EQ(got.size(), 5000u);
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::int64_t>(i + 1));
    } else {
      EXPECT_EQ(got, k.rowids);
    }
  }
}

}  // namespace
}  // namespace tovane::embedded
