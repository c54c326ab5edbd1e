// The full-text index in its own file, written by its own thread: an
// acknowledged message is found by the next search while its indexing is
// still pending, a run of the index in progress holds no write of the store,
// and a process killed with documents queued (or indexed but not yet taken
// off the queue) loses none and indexes none twice at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "dal/sqlite_store.hpp"
#include "embedded/database.hpp"
#include "support/status_matchers.hpp"

namespace tovane::dal::testing {
namespace {

const Context kCtx = Context::Background();

using testing_support::Take;

// The store on a database the test opens itself, so it reaches the index.
struct Store {
  std::shared_ptr<embedded::EmbeddedDatabase> db;
  std::unique_ptr<SqliteDAL> dal;

  explicit Store(const std::filesystem::path& path) {
    embedded::DatabaseOptions o;
    o.path = path.string();
    o.durable = false;
    db = Take(embedded::EmbeddedDatabase::Open(o));
    dal = SqliteDAL::On(db, eventlog::Logger());
  }
  ~Store() {
    dal.reset();
    db->Search().SetRunProbe({});
  }

  // Index rows of the message table that hold `word`, duplicates included.
  std::int64_t IndexedMessages(const std::string& word) {
    auto conn = Take(db->Readers().Acquire(kCtx));
    auto q = Take(conn->Prepare("SELECT count(*) FROM search.messages_search WHERE messages_search MATCH ?1"));
    q.Bind(1, word);
    if (!Take(q.Step())) return -1;
    return q.Int(0);
  }
};

// Holds every run of the index inside its transaction until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // True once a run waits at the gate (within a generous limit).
  bool Entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

TEST(SearchIndex, AnAcknowledgedMessageIsFoundByTheNextSearchWhileItsIndexingIsPending) {
  TempFolder folder;
  Store store(folder.path() / "tovane.db");
  const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "printer", "first"));
  Gate gate;
  store.db->Search().SetRunProbe([&] { gate.Wait(); });
  const Message m = Take(store.dal->PostMessage(kCtx, "paper jammed again", "u", "s", ticket, {}));
  ASSERT_TRUE(gate.Entered());
  const auto backlog = store.db->Search().Backlog();
  ASSERT_LT(backlog.indexed, backlog.queued) << "the post's documents are not pending";

  auto messages = std::async(std::launch::async, [&] { return store.dal->GetMessagesPage(kCtx, "jammed", "", 0, 0); });
  auto tickets = std::async(std::launch::async, [&] { return store.dal->GetTicketPage(kCtx, "", "jammed", 10, 0); });
  gate.Open();
  auto found = Take(messages.get());
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().ID, m.ID);
  // The ticket's document follows its new top message too.
  auto page = Take(tickets.get());
  EXPECT_EQ(page.Count, 1);
  ASSERT_TRUE(page.Data.has_value());
  EXPECT_EQ(page.Data->front().ID, ticket);
}

TEST(SearchIndex, ARunOfTheIndexInProgressHoldsNoWriteOfTheStore) {
  TempFolder folder;
  Store store(folder.path() / "tovane.db");
  const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "printer", "first"));
  Gate gate;
  store.db->Search().SetRunProbe([&] { gate.Wait(); });
  // A heavy message: its run of the index stops at the gate, inside the
  // index's write transaction.
  std::string heavy;
  for (int i = 0; heavy.size() < 64 * 1024; ++i) heavy += "word" + std::to_string(i) + " ";
  Take(store.dal->PostMessage(kCtx, heavy, "u", "s", ticket, {}));
  ASSERT_TRUE(gate.Entered());

  // Small writes of every kind still commit meanwhile.
  auto small = std::async(std::launch::async, [&]() -> Status {
    if (auto m = store.dal->PostMessage(kCtx, "small post", "u", "s", ticket, {}); !m) return m.error();
    if (auto t = store.dal->CreateTicket(kCtx, "u", "s2", "another", "m"); !t) return t.error();
    return store.dal->SetTicketStatus(kCtx, ticket, "closed");
  });
  const bool committed = small.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate.Open();
  ASSERT_TRUE(committed) << "a small write waited for the index";
  EXPECT_TRUE(small.get().ok());
  auto heavy_found = Take(store.dal->GetMessagesPage(kCtx, "word7", "", 0, 0));
  ASSERT_TRUE(heavy_found.has_value());
  EXPECT_EQ(heavy_found->size(), 1u);
  EXPECT_EQ(Take(store.dal->GetTicketPage(kCtx, "closed", "small", 10, 0)).Count, 1);
}

// The asynchronous post never waits on its caller's thread: when the index
// is too far behind for a large text, the post waits for room elsewhere and
// is answered (and stored) once the index catches up.
TEST(SearchIndex, AnAsynchronousPostBehindAFullIndexReturnsAtOnceAndIsStoredLater) {
  TempFolder folder;
  Store store(folder.path() / "tovane.db");
  const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "printer", "first"));
  Gate gate;
  store.db->Search().SetRunProbe([&] { gate.Wait(); });
  std::string heavy;
  for (int i = 0; heavy.size() < 64 * 1024; ++i) heavy += "filler" + std::to_string(i) + " ";
  // Fill the queue past the room a large write needs, the index held.
  while (store.db->Search().Backlog().bytes <= (256 << 10))
    Take(store.dal->PostMessage(kCtx, heavy, "u", "s", ticket, {}));
  ASSERT_TRUE(gate.Entered());

  std::promise<Result<Message>> answered;
  store.dal->PostMessageAsync(kCtx, heavy + " latecomer", "u", "s", ticket,
                              [&](Result<Message> r) { answered.set_value(std::move(r)); });
  auto answer = answered.get_future();
  // The call returned while the index is still held: the post cannot have
  // been let in yet.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Message m = Take(answer.get());
  auto found = Take(store.dal->GetMessagesPage(kCtx, "latecomer", "", 0, 0));
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().ID, m.ID);
}

// Runs `child` in a process of its own that is killed (SIGKILL) once it
// writes to the pipe.
void RunAndKill(const std::function<void()>& child) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    try {
      child();
    } catch (const std::exception& e) {
      fprintf(stderr, "child: %s\n", e.what());
      _exit(3);
    }
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const ssize_t got = read(ready[0], &byte, 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, 1) << "the child ended before it was ready (status " << status << ")";
}

std::int64_t QueueLength(const std::filesystem::path& db) {
  std::int64_t n = -1;
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT count(*) FROM search_pending", -1, &st, nullptr);
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

// Every write indexed on its own adds segments; once idle the index merges
// them into one, and searches find what they found before.
TEST(SearchIndex, AnIdleIndexMergesItsSegmentsAndFindsTheSameDocuments) {
  TempFolder folder;
  Store store(folder.path() / embedded::kDatabaseFile);
  auto segments = [&] {
    auto conn = Take(store.db->Readers().Acquire(kCtx));
    auto q = Take(conn->Prepare("SELECT count(DISTINCT segid) FROM search.messages_search_idx"));
    return Take(q.Step()) ? q.Int(0) : -1;
  };
  const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "T", "m"));
  constexpr int kWrites = 40;
  std::int64_t most = 0;
  for (int i = 0; i < kWrites; ++i) {
    Take(store.dal->PutMessage(kCtx, "картридж " + std::to_string(i), "u", "s", ticket, {}));
    // A search waits for the write's indexing.
    ASSERT_EQ(Take(store.dal->GetMessagesPage(kCtx, "картридж", ticket, 0, 0))->size(),
              static_cast<std::size_t>(i + 1));
    most = std::max(most, segments());
  }
  ASSERT_GT(most, 1) << "the writes were indexed in runs of their own";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (segments() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(segments(), 1);
  EXPECT_EQ(store.IndexedMessages("картридж"), kWrites);
  auto found = Take(store.dal->GetMessagesPage(kCtx, "картриджи", ticket, 0, 0));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), static_cast<std::size_t>(kWrites));
  EXPECT_EQ(Take(store.dal->GetMessagesPage(kCtx, "\"картридж 7\"", ticket, 0, 0))->size(), 1u);
}

TEST(SearchIndex, AKilledProcessLosesNoQueuedDocumentAndIndexesNoneTwice) {
  struct Case {
    const char* name;
    bool index_before_the_kill;  // false: every run of the index is held
  };
  for (const Case c : {Case{"queued, not indexed", false}, Case{"indexed, still on the queue", true}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto path = folder.path() / "tovane.db";
    constexpr int kPosts = 20;
    int ids_pipe[2];
    ASSERT_EQ(pipe(ids_pipe), 0);
    ASSERT_NO_FATAL_FAILURE(RunAndKill([&] {
      close(ids_pipe[0]);
      // Kept open until the process is killed.
      Store& store = *new Store(path);
      const std::string ticket = Take(store.dal->CreateTicket(kCtx, "u", "s", "printer", "first"));
      auto gate = std::make_shared<Gate>();  // never opened: the process is killed
      if (!c.index_before_the_kill) store.db->Search().SetRunProbe([gate] { gate->Wait(); });
      for (int i = 0; i < kPosts; ++i) {
        const Message m = Take(store.dal->PostMessage(kCtx, "toner " + std::to_string(i), "u", "s", ticket, {}));
        const std::string line = m.ID + "\n";
        if (write(ids_pipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
      }
      if (c.index_before_the_kill) {
        if (!store.db->Search().WaitIndexed(kCtx)) _exit(6);
      }
      close(ids_pipe[1]);
    }));
    close(ids_pipe[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(ids_pipe[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    close(ids_pipe[0]);
    std::set<std::string> acknowledged;
    for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
      acknowledged.insert(all.substr(at, end - at));
    }
    ASSERT_EQ(acknowledged.size(), static_cast<std::size_t>(kPosts)) << "acknowledged posts";
    // Whether the run committed or not, the entries are still queued.
    ASSERT_GT(QueueLength(path), 0);

    Store store(path);
    auto found = Take(store.dal->GetMessagesPage(kCtx, "toner", "", 0, 0));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->size(), static_cast<std::size_t>(kPosts));
    std::set<std::string> found_ids;
    for (const auto& m : *found) found_ids.insert(m.ID);
    EXPECT_EQ(found_ids, acknowledged);
    EXPECT_EQ(store.IndexedMessages("toner"), kPosts) << "a document is indexed twice or not at all";
  }
}

}  // namespace
}  // namespace tovane::dal::testing
